// The core loop as an operator meets it, in headless Chromium against the
// real binary: create a Matter from a folder, review by keyboard and mouse,
// complete every page, Redact, build the pack. Each gesture is checked
// through the API afterwards, so the test proves what was written, not
// only what was drawn.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { apiClient, eventually, FAKE_DESKTOP, openBrowser, screenshot, startVelloran, writeCase } from "./harness.mjs";

let server;
let browser;
let page;
let problems;
let api;

before(async () => {
  server = await startVelloran();
  api = apiClient(server.origin);
  ({ browser, page, problems } = await openBrowser(server.origin));
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const candidateStatus = async (jobId, documentId, pageNo, candidateId) => {
  const view = await api.get(`/documents/${documentId}/pages/${pageNo}?job_id=${jobId}`);
  return view.candidates.find((c) => c.candidate_id === candidateId);
};

test("an operator takes a Matter from a folder to a delivered pack", async () => {
  const folder = join(server.home, "Request 2024-031");
  writeCase(folder);

  // ---- create the Matter through the form and watch it finish ----
  await page.getByRole("link", { name: "New Matter" }).click();
  await page.fill("input[name=folder]", folder);
  await page.fill("input[name=name]", "Smith SAR");
  await page.fill("textarea[name=description]", "Subject access request from J. Smith");
  await page.fill("input[name=received_date]", "2024-01-31");
  assert.match(await page.textContent("label:has(input[name=received_date])"), /The answer is due 2024-02-29/);
  // The form says what detection covers and what it leaves, as the pack will.
  const coverage = page.locator("[data-coverage-statement]");
  await coverage.waitFor();
  assert.match(await coverage.textContent(), /names with no such cue and addresses in other countries' shapes were not scanned for/);
  await page.locator("label:has(input[name=detect_pii])").click();
  await eventually(async () => !/Names and full addresses/.test(await coverage.textContent()), "the statement follows the choice");
  await page.locator("label:has(input[name=detect_pii])").click();
  await eventually(async () => /Names and full addresses/.test(await coverage.textContent()), "and back");
  await screenshot(page, "new-matter");
  await page.getByRole("button", { name: "Create Matter" }).click();
  await page.waitForSelector("[data-summary=review]", { timeout: 120_000 });
  await screenshot(page, "creation-summary");
  const summary = await page.textContent("[data-summary]");
  assert.match(summary, /2 documents imported, 3 pages/);
  assert.match(summary, /proposed redactions/);

  const jobs = await api.get("/jobs");
  assert.equal(jobs.total, 1);
  const job = jobs.jobs[0];
  assert.equal(job.matter_name, "Smith SAR");
  assert.equal(job.status, "review");
  const jobId = job.job_id;

  await page.getByRole("button", { name: "Open the Matter" }).click();
  await page.waitForSelector("tr[data-document]");
  await screenshot(page, "documents");
  const docs = (await api.get(`/jobs/${jobId}/documents`)).documents;
  const letter = docs.find((d) => d.filename === "letter.pdf");
  const notes = docs.find((d) => d.filename === "notes.pdf");
  // Under review, the primary button opens the next document to review.
  assert.match(await page.textContent(".matter-strip button.primary"), /^Review next: letter\.pdf$/);
  // The list can be searched by file name and filtered; the choice is kept.
  await page.fill("input[name=document_search]", "NOTE");
  await eventually(async () => (await page.locator("tr[data-document]").count()) === 1, "one document found");
  assert.equal(await page.getAttribute("tr[data-document]", "data-document"), notes.document_id);
  await page.fill("input[name=document_search]", "");
  await page.selectOption("select[name=document_filter]", "redacted");
  await eventually(async () => (await page.locator("tr[data-document]").count()) === 0, "nothing redacted yet");
  await page.reload();
  assert.equal(await page.inputValue("select[name=document_filter]"), "redacted");
  await page.selectOption("select[name=document_filter]", "all");
  await page.waitForSelector(`tr[data-document="${letter.document_id}"]`);
  // By what the documents' boxes are: only the letter holds a credential.
  await page.selectOption("select[name=document_category]", "credential");
  await eventually(async () => (await page.locator("tr[data-document]").count()) === 1, "the letter alone");
  assert.equal(await page.getAttribute("tr[data-document]", "data-document"), letter.document_id);
  await page.selectOption("select[name=document_category]", "");
  await page.waitForSelector(`tr[data-document="${notes.document_id}"]`);

  // ---- review the letter's first page by keyboard ----
  await page.getByRole("link", { name: "letter.pdf" }).click();
  await page.waitForSelector(".box[data-candidate]");
  const boxes = await page.$$eval(".box[data-candidate]", (els) => els.map((e) => e.dataset.candidate));
  assert.equal(boxes.length, 3, "the phone number, the e-mail address and the password");
  const first = await page.getAttribute(".box.selected", "data-candidate");
  // The page rail shows each page small, the current one marked.
  await eventually(
    async () => (await page.$$eval(".thumb img.mini", (imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0))) === true,
    "the rail's images drawn",
  );
  assert.equal(await page.getAttribute(".thumb.current", "aria-current"), "page");
  // Detection's verdicts arrive unconfirmed, drawn as proposed.
  assert.equal(await page.locator(".box.unconfirmed").count(), 3, "every detected box still the detector's");
  assert.equal(await page.getAttribute(".thumb.current .unconf", "data-unconfirmed"), "3", "counted on the page rail");
  assert.match(await page.textContent(`[data-tags-for~="${first}"]`), /\?/);

  await page.keyboard.press("r");
  assert.equal(await page.getAttribute(`[data-candidate="${first}"]`, "data-status"), "rejected");
  await eventually(async () => (await candidateStatus(jobId, letter.document_id, 1, first)).status === "rejected", "reject");
  await page.waitForSelector(`.box[data-candidate="${first}"]:not(.unconfirmed)`);  // the operator's now
  await page.keyboard.press("a");
  await eventually(async () => (await candidateStatus(jobId, letter.document_id, 1, first)).status === "accepted", "accept");

  // The next box, left undecided: the server refuses to complete the page, in words.
  await page.keyboard.press("n");
  const second = await page.getAttribute(".box.selected", "data-candidate");
  assert.notEqual(second, first);
  await page.keyboard.press("u");
  await eventually(async () => (await candidateStatus(jobId, letter.document_id, 1, second)).status === "pending", "reset");
  await page.keyboard.press("c");
  const refusal = await page.waitForSelector(".side .error");
  assert.match(await refusal.textContent(), /still pending/);
  assert.notEqual((await api.get(`/documents/${letter.document_id}/pages?job_id=${jobId}`)).pages[0].review_status, "completed");
  await page.keyboard.press("a");
  await eventually(async () => (await candidateStatus(jobId, letter.document_id, 1, second)).status === "accepted", "accept");

  // ---- resize the selected box with the mouse ----
  const before = (await candidateStatus(jobId, letter.document_id, 1, second)).bbox_px;
  const handle = await page.waitForSelector(`[data-candidate="${second}"] .handle.se`);
  const hb = await handle.boundingBox();
  await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
  await page.mouse.down();
  await page.mouse.move(hb.x + 30, hb.y + 12, { steps: 5 });
  await page.mouse.up();
  const resized = await eventually(async () => {
    const c = await candidateStatus(jobId, letter.document_id, 1, second);
    return c.bbox_px.width !== before.width && c;
  }, "resize");
  assert.equal(resized.status, "accepted", "a resized box still redacts");
  assert.ok(resized.bbox_px.width > before.width, "wider");
  assert.ok(resized.bbox_px.height > before.height, "taller");
  assert.equal(resized.bbox_px.x, before.x, "the opposite corner stays");

  // ---- draw a new box over the greeting ----
  await page.keyboard.press("d");
  const sheet = await (await page.$(".overlay")).boundingBox();
  await page.mouse.move(sheet.x + sheet.width * 0.115, sheet.y + sheet.height * 0.093);
  await page.mouse.down();
  await page.mouse.move(sheet.x + sheet.width * 0.34, sheet.y + sheet.height * 0.112, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.press("Escape");
  const drawn = await eventually(async () => {
    const view = await api.get(`/documents/${letter.document_id}/pages/1?job_id=${jobId}`);
    return view.candidates.find((c) => c.label === "[MANUAL]");
  }, "the drawn box");
  assert.equal(drawn.status, "accepted");
  assert.equal(drawn.category, "person_name");
  // Listed by the words it covers, not by its mark.
  assert.equal(drawn.covered_text, "Dear Sir or Madam");
  await page.waitForSelector(`[data-candidate-item="${drawn.candidate_id}"] .label:has-text("Dear Sir or Madam")`);
  await page.waitForSelector(`[data-candidate="${drawn.candidate_id}"]`);

  // The password is kept, chosen from the side list: every status is on screen at once.
  await page.click("[data-candidate-item] .candidate-head:has-text('hunter2secret')");
  // Its context line marks the box's own words.
  assert.equal(await page.textContent(".candidate.selected .context mark"), "hunter2secret");
  // Its grounds are one key away, and Esc hands the keys back to the page.
  await page.keyboard.press("t");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "grounds");
  await page.keyboard.press("Escape");
  assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute("name")), "grounds");
  await page.keyboard.press("r");
  const password = await page.getAttribute(".box.selected", "data-candidate");
  await eventually(async () => (await candidateStatus(jobId, letter.document_id, 1, password)).status === "rejected", "keep");
  await screenshot(page, "review");

  // ---- complete both pages by keyboard; the page after follows by itself ----
  await page.keyboard.press("c");
  await page.waitForSelector("main.review[data-view-page='2'] .box[data-candidate]");
  await page.keyboard.press("c");
  await eventually(async () => {
    const pages = (await api.get(`/documents/${letter.document_id}/pages?job_id=${jobId}`)).pages;
    return pages.every((p) => p.review_status === "completed");
  }, "both pages of the letter completed");

  // ---- the note: one page, reached by the next-document key ----
  // j on the last page says where the next document is; ] goes there; l hides the labels.
  await page.keyboard.press("j");
  await page.waitForSelector("text=Last page of this document");
  await page.keyboard.press("]");
  await page.waitForURL(`**/review/${notes.document_id}/1`);
  await page.waitForSelector(".box[data-candidate]");
  await page.keyboard.press("l");
  assert.equal(await page.locator(".gutter .tag").first().isVisible(), false, "labels hidden");
  await page.keyboard.press("l");
  assert.equal(await page.locator(".gutter .tag").first().isVisible(), true, "labels back");
  // Every label stands beside the page, on its box's line: none covers the page.
  const placement = await page.evaluate(() => {
    const sheet = document.querySelector(".sheet img").getBoundingClientRect();
    return [...document.querySelectorAll(".gutter .tag")].map((t) => {
      const r = t.getBoundingClientRect();
      const box = document.querySelector(`.box[data-candidate="${t.dataset.tagsFor.split(" ")[0]}"]`).getBoundingClientRect();
      return { right: r.right, pageLeft: sheet.left, offLine: Math.abs(r.top - box.top) };
    });
  });
  assert.ok(placement.length > 0);
  for (const p of placement) {
    assert.ok(p.right <= p.pageLeft + 0.5, `a label reaches over the page: ${JSON.stringify(p)}`);
    assert.ok(p.offLine < 20, `a label stands off its box's line: ${JSON.stringify(p)}`);
  }
  await page.keyboard.press("]");
  await page.waitForSelector("text=This is the last document of the Matter.");
  await page.keyboard.press("c");
  await eventually(async () => {
    const pages = (await api.get(`/documents/${notes.document_id}/pages?job_id=${jobId}`)).pages;
    return pages[0].review_status === "completed";
  }, "the note completed");

  // ---- Redact, previewed first ----
  await page.goto(`${server.origin}/#/matters/${jobId}`);
  await page.waitForSelector(".next-step:has-text('Ready to redact')");
  // The next step is the one primary button.
  assert.equal((await page.textContent(".matter-strip button.primary")).trim(), "Redact…");
  await page.getByRole("button", { name: "Redact…" }).click();
  // The preview states what the run will do: both documents, by the run's own plan.
  await page.waitForSelector(".dialog [data-plan-total='2']");
  assert.equal((await page.$$(".dialog [data-planned]")).length, 2);
  assert.equal((await api.get(`/jobs/${jobId}/redact/preview`)).total, 2);
  await screenshot(page, "redact-preview");
  await page.getByRole("button", { name: "Redact now" }).click();
  await page.waitForSelector("a:has-text('Download redacted')", { timeout: 120_000 });
  const outputs = (await api.get(`/jobs/${jobId}/outputs`)).outputs;
  assert.equal(outputs.length, 2);
  const redacted = (await api.get(`/jobs/${jobId}/documents`)).documents.map((d) => d.status);
  assert.deepEqual(redacted, ["redacted", "redacted"]);
  // The link saves the redacted PDF itself.
  const [saved] = await Promise.all([page.waitForEvent("download"), page.locator("a:has-text('Download redacted')").first().click()]);
  assert.match(saved.suggestedFilename(), /\.pdf$/);
  assert.equal(readFileSync(await saved.path()).subarray(0, 5).toString("latin1"), "%PDF-");
  assert.equal((await page.textContent(".matter-strip button.primary")).trim(), "Disclosure pack…");

  // ---- the delivered page, checked beside the source ----
  await page.goto(`${server.origin}/#/matters/${jobId}/review/${letter.document_id}/1`);
  await page.waitForSelector(".box[data-candidate]");
  await page.keyboard.press("v");
  const shownImage = await page.waitForSelector("img[data-delivered]");
  await eventually(async () => (await shownImage.evaluate((img) => img.complete && img.naturalWidth)) > 0, "the delivered page drawn");
  assert.equal(await page.locator(".box[data-candidate]").count(), 0, "no boxes over the delivered page");
  await screenshot(page, "review-delivered");
  await page.keyboard.press("v");
  await page.waitForSelector(".box[data-candidate]");
  await page.goto(`${server.origin}/#/matters/${jobId}`);
  await page.waitForSelector("tr[data-document]");

  // ---- the pack ----
  await page.getByRole("button", { name: "Disclosure pack…" }).click();
  await page.waitForSelector("[data-exportable=true]");
  const dest = join(server.home, "Outbox");
  await page.fill("input[name=dest_dir]", dest);
  await page.fill("input[name=operator_name]", "A. Reviewer");
  await page.check("input[name=acknowledge]");
  await page.getByRole("button", { name: "Build the pack" }).click();
  await page.waitForSelector("[data-pack-result]", { timeout: 120_000 });
  await screenshot(page, "pack");
  const shown = (await page.textContent(".digest")).trim();
  const status = await api.get(`/jobs/${jobId}/export-status`);
  assert.equal(status.exported, true);
  assert.ok(status.delivered_path.startsWith(dest), status.delivered_path);
  assert.ok(existsSync(status.delivered_path));
  assert.equal(shown, createHash("sha256").update(readFileSync(status.delivered_path)).digest("hex"));
  // A browser cannot show a file in its folder; only the download is offered.
  assert.equal(await page.locator("[data-file-action]").count(), 0);

  // Inside the window, a redacted document opens in the system's viewer.
  const windowed = await openBrowser(server.origin, undefined, { desktop: FAKE_DESKTOP });
  try {
    const w = windowed.page;
    await w.goto(`${server.origin}/#/matters/${jobId}`);
    const open = w.locator(`tr:has-text("${letter.filename}") [data-file-action=open]`);
    await w.evaluate(() => (window.chosen.open_path = true));
    await open.click();
    const letterOutput = outputs.find((o) => o.document_id === letter.document_id);
    await w.waitForFunction(() => window.calls.length === 1);
    assert.deepEqual(await w.evaluate(() => window.calls), [["open_path", letterOutput.file_path]]);
    assert.equal(await w.locator(".error").count(), 0);
    // A file that has gone since is reported, not silently ignored.
    await w.evaluate(() => (window.chosen.open_path = false));
    await open.click();
    await w.waitForSelector(".error >> text=The file could not be opened. It may have been moved or deleted.");
    assert.deepEqual(windowed.problems, []);
  } finally {
    await windowed.browser.close();
  }

  // The Matter list shows where it stands.
  await page.goto(`${server.origin}/#/`);
  await page.waitForSelector(`tr[data-job="${jobId}"]`);
  // Its review progress, and when the answer was due: a month after receipt.
  assert.match(await page.textContent(`tr[data-job="${jobId}"] [data-review-progress]`), /^3 of 3 pages done/);
  assert.match(await page.textContent(`tr[data-job="${jobId}"] [data-due]`), /^due 2024-02-29, \d+ days overdue$/);
  await screenshot(page, "matters");

  // The workspace at a larger screen, as reviewed.
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.goto(`${server.origin}/#/matters/${jobId}/review/${letter.document_id}/1`);
  await page.waitForSelector(".box[data-candidate]");
  await screenshot(page, "review-1920");
  assert.deepEqual(problems, []);
});

test("a folder that is not there is refused in words and nothing is made", async () => {
  // A folder that is not there is refused before anything is made.
  await page.goto(`${server.origin}/#/new`);
  await page.fill("input[name=folder]", join(server.home, "no such folder"));
  await page.getByRole("button", { name: "Create Matter" }).click();
  const error = await page.waitForSelector(".form .error");
  assert.match(await error.textContent(), /could not be found/);
  assert.equal((await api.get("/jobs")).total, 1, "no Matter was made for the refused folder");
});

test("documents a cut-off detection never reached are named, and one press scans exactly them", async () => {
  const folder = join(server.home, "Request 2024-032");
  writeCase(folder);
  const job = await api.post("/jobs", {
    job_type: "redaction",
    source_mode: "local_folder",
    source_path: folder,
    matter_name: "Jones SAR",
    run_in_background: true,
  });
  await eventually(async () => (await api.get(`/jobs/${job.job_id}`)).status === "created", "the import");
  const [first] = (await api.get(`/jobs/${job.job_id}/documents`)).documents;
  // A run that reached one document only, as one cut off by a quit leaves the Matter.
  await api.post(`/jobs/${job.job_id}/start-detection`, {
    detect_pii: true,
    detect_credentials: true,
    detect_signatures: false,
    document_id: first.document_id,
  });
  await eventually(async () => (await api.get(`/jobs/${job.job_id}`)).status === "review", "the first document");
  const scannedAt = (await api.get(`/jobs/${job.job_id}/documents`)).documents[0].detected_pii_at;

  await page.goto(`${server.origin}/#/matters/${job.job_id}`);
  const notice = await page.waitForSelector("[data-unscanned='1']");
  assert.match(await notice.textContent(), /notes\.pdf/);
  await page.getByRole("button", { name: "Scan them" }).click();
  await page.getByRole("button", { name: "Start detection" }).click();
  const docs = await eventually(async () => {
    const list = (await api.get(`/jobs/${job.job_id}/documents`)).documents;
    return list.every((d) => d.status === "detected") && list;
  }, "both documents scanned");
  assert.equal(docs[0].detected_pii_at, scannedAt, "the document already scanned was not scanned again");
  assert.ok(docs[1].detected_pii_at);
  await page.waitForSelector("[data-unscanned]", { state: "detached" });
});
