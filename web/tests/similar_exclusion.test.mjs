// Two everyday review gestures in headless Chromium against the real
// binary: box a name once and raise it everywhere with Select similar, then
// redact the whole group; take a duplicate out of the disclosure and put it
// back. Each is checked through the API afterwards.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { apiClient, eventually, openBrowser, screenshot, startVelloran, writePdf } from "./harness.mjs";

let server;
let browser;
let page;
let problems;
let api;
let jobId;
let letter;
let copy;

before(async () => {
  server = await startVelloran();
  api = apiClient(server.origin);
  ({ browser, page, problems } = await openBrowser(server.origin));
  const folder = join(server.home, "Request 2024-044");
  mkdirSync(folder, { recursive: true });
  writePdf(join(folder, "letter.pdf"), [
    ["Janet Smith wrote to the council.", "The reply went to Janet Smith as well."],
    ["A copy was kept for Janet Smith."],
  ]);
  copyFileSync(join(folder, "letter.pdf"), join(folder, "letter copy.pdf"));
  const job = await api.post("/jobs", { job_type: "redaction", source_mode: "local_folder", source_path: folder });
  jobId = job.job_id;
  const docs = (await api.get(`/jobs/${jobId}/documents`)).documents;
  letter = docs.find((d) => d.filename === "letter.pdf");
  copy = docs.find((d) => d.filename === "letter copy.pdf");
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("an operator boxes a name once and redacts every place it occurs", async () => {
  // The operator's box over the first "Janet Smith": 12 pt Helvetica from
  // 72 pt at the left, its baseline 90 pt from the top (375 px at 300 dpi).
  const pages = (await api.get(`/documents/${letter.document_id}/pages?job_id=${jobId}`)).pages;
  const added = await api.post("/review-actions", {
    job_id: jobId,
    action_type: "add_candidate",
    page_id: pages[0].page_id,
    x: 290,
    y: 330,
    width: 280,
    height: 60,
    category: "person_name",
  });
  const origin = added.result.candidate_id;
  await api.post("/review-actions", { job_id: jobId, action_type: "reset", candidate_id: origin });

  await page.goto(`${server.origin}/#/matters/${jobId}/review/${letter.document_id}/1`);
  await page.waitForSelector(`.box[data-candidate="${origin}"]`);
  await page.click(`.box[data-candidate="${origin}"]`);
  await page.keyboard.press("s");
  await page.waitForSelector("[data-would-create]");
  assert.equal(await page.getAttribute("[data-would-create]", "data-would-create"), "2");
  await screenshot(page, "select-similar-preview");
  await page.click("[data-raise-similar]");
  await page.waitForSelector(".notice >> text=Boxed 2 more places");

  // The origin shows its group; Redact all decides the origin and both matches.
  await page.click(`[data-candidate-item="${origin}"] .candidate-head`);
  const redactAll = page.locator('[data-group-role=origin] [data-group-button=accept]');
  await eventually(async () => (await redactAll.textContent()).includes("(3)"), "the group's counts");
  await screenshot(page, "select-similar-group");
  await redactAll.click();
  await page.waitForSelector("[data-group-role=origin] .notice >> text=Redact all: 3 changed.");

  const view = await api.get(`/documents/${letter.document_id}/pages/1?job_id=${jobId}`);
  const grouped = view.candidates.filter((c) => c.propagation_group_id);
  assert.equal(grouped.length, 2, "the origin and the match on page 1");
  for (const c of grouped) assert.equal(c.status, "accepted");
  const second = await api.get(`/documents/${letter.document_id}/pages/2?job_id=${jobId}`);
  assert.equal(second.candidates.length, 1);
  assert.equal(second.candidates[0].status, "accepted");
  assert.equal(second.candidates[0].label, "Janet Smith");

  // A match shows that it follows its origin.
  await page.keyboard.press("j");
  await page.waitForSelector(".box[data-candidate]");
  await page.click(".box[data-candidate]");
  await page.waitForSelector("[data-group-role=match] [data-follows=true]");
  assert.deepEqual(problems, []);
});

test("an operator excludes a duplicate, then includes it again", async () => {
  await page.goto(`${server.origin}/#/matters/${jobId}`);
  await page.click(`tr[data-document="${copy.document_id}"] [data-exclude-open]`);
  await page.check("input[name=exclusion_reason][value=duplicate]");
  await page.selectOption("select[name=duplicate_of]", letter.document_id);
  await page.waitForSelector("[data-copy-check=identical_file]");
  await page.fill("textarea[name=note]", "Sent twice");
  await screenshot(page, "exclusion-dialog");
  await page.click("[data-exclude]");
  await page.waitForSelector(`tr[data-document="${copy.document_id}"] [data-excluded-reason=duplicate]`);
  await screenshot(page, "documents-excluded");

  let row = (await api.get(`/jobs/${jobId}/documents`)).documents.find((d) => d.document_id === copy.document_id);
  assert.equal(row.exclusion_reason, "duplicate");
  assert.equal(row.exclusion_duplicate_of, letter.document_id);
  assert.equal(row.exclusion_note, "Sent twice");

  await page.click(`tr[data-document="${copy.document_id}"] [data-include]`);
  await page.waitForSelector(`tr[data-document="${copy.document_id}"] [data-exclude-open]`);
  row = (await api.get(`/jobs/${jobId}/documents`)).documents.find((d) => d.document_id === copy.document_id);
  assert.equal(row.excluded_at, null);
  assert.equal(row.exclusion_reason, null);

  // The same from the review workspace, where the page then says so.
  await page.goto(`${server.origin}/#/matters/${jobId}/review/${copy.document_id}/1`);
  await page.click(".toolbar [data-exclude-open]");
  await page.check("input[name=exclusion_reason][value=duplicate]");
  await page.selectOption("select[name=duplicate_of]", letter.document_id);
  await page.waitForSelector("[data-copy-check=identical_file]");
  await page.click("[data-exclude]");
  await page.waitForSelector(".toolbar [data-excluded]");
  assert.equal(await page.locator(".toolbar [data-exclude-open]").count(), 0);
  row = (await api.get(`/jobs/${jobId}/documents`)).documents.find((d) => d.document_id === copy.document_id);
  assert.equal(row.exclusion_reason, "duplicate");
  await api.post(`/documents/${copy.document_id}/include?job_id=${jobId}`, {});
  assert.deepEqual(problems, []);
});

test("switched off on this machine, Select similar is not offered and Settings says so", async () => {
  const off = await startVelloran([], { env: { VELLORAN_SELECT_SIMILAR: " Off " } });
  const opened = await openBrowser(off.origin);
  try {
    const offApi = apiClient(off.origin);
    const folder = join(off.home, "Request 2024-045");
    mkdirSync(folder, { recursive: true });
    writePdf(join(folder, "letter.pdf"), [["Janet Smith wrote to the council."]]);
    const job = await offApi.post("/jobs", { job_type: "redaction", source_mode: "local_folder", source_path: folder });
    const [doc] = (await offApi.get(`/jobs/${job.job_id}/documents`)).documents;
    const [first] = (await offApi.get(`/documents/${doc.document_id}/pages?job_id=${job.job_id}`)).pages;
    await offApi.post("/review-actions", {
      job_id: job.job_id,
      action_type: "add_candidate",
      page_id: first.page_id,
      x: 100,
      y: 100,
      width: 200,
      height: 40,
      category: "person_name",
    });
    const p = opened.page;
    await p.goto(`${off.origin}/#/matters/${job.job_id}/review/${doc.document_id}/1`);
    await p.click(".box[data-candidate]");
    await p.waitForSelector("button:has-text('Redact (a)')");
    assert.equal(await p.locator("[data-select-similar]").count(), 0);
    await p.keyboard.press("s");
    assert.equal(await p.locator("[role=dialog]").count(), 0, "the key does nothing either");

    await p.goto(`${off.origin}/#/settings`);
    await p.waitForSelector("[data-similar-state=off]");
    assert.match(await p.textContent("[data-similar-state]"), /switched off on this machine/);
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened.browser.close();
    await off.stop();
  }
});
