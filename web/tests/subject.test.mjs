// Whose request it is, as an operator meets it: the data subject entered on
// the creation form, their own items drawn as the subject's and kept, the
// subject edited from the Documents view, and the redaction schedule
// downloaded and read back against the pack.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, journeySession, screenshot, writePdf } from "./harness.mjs";

const session = journeySession();

test("the subject's own data is kept as theirs and the schedule lists every redaction", async () => {
  const { server, page, api, problems } = session;
  const folder = join(server.home, "Khan SAR");
  mkdirSync(folder, { recursive: true });
  writePdf(join(folder, "letter.pdf"), [
    [
      "Dear Ms Khan,",
      "Leah Khan asked us for her records. Her e-mail is leah.khan@example.com",
      "and her mobile is 07912 345678. Date of birth: 07/03/1984.",
      "Her neighbour Tom Baker wrote from tom.baker@example.net on 07912 345679.",
    ],
  ]);

  // ---- the subject entered with the Matter ----
  await page.getByRole("link", { name: "New Matter" }).click();
  await page.fill("input[name=folder]", folder);
  await page.fill("input[name=name]", "Khan SAR");
  await page.getByText("Whose request is it? (optional)").click();
  await page.fill("input[name=subject_name]", "Leah Khan");
  await page.fill("textarea[name=subject_email_addresses]", "leah.khan@example.com");
  await page.fill("textarea[name=subject_phone_numbers]", "07912 345678");
  await page.fill("input[name=subject_date_of_birth]", "1984-03-07");
  await screenshot(page, "new-matter-subject");
  await page.getByRole("button", { name: "Create Matter" }).click();
  await page.waitForSelector("[data-summary=review]", { timeout: 120_000 });
  const jobId = (await api.get("/jobs")).jobs[0].job_id;
  const subject = await api.get(`/jobs/${jobId}/subject`);
  assert.equal(subject.name, "Leah Khan");
  assert.deepEqual(subject.phone_numbers, ["07912 345678"]);
  assert.equal(subject.date_of_birth, "1984-03-07");

  // ---- the Documents view names them; the page shows their items as theirs ----
  await page.getByRole("button", { name: "Open the Matter" }).click();
  await page.waitForSelector("tr[data-document]");
  assert.match(await page.textContent(".subject-panel"), /Leah Khan/);
  const [doc] = (await api.get(`/jobs/${jobId}/documents`)).documents;
  const view = await api.get(`/documents/${doc.document_id}/pages/1?job_id=${jobId}`);
  const byLabel = Object.fromEntries(view.candidates.map((c) => [c.label, c]));
  for (const label of ["leah.khan@example.com", "07912 345678", "07/03/1984", "Leah Khan"]) {
    assert.deepEqual(byLabel[label]?.tags, ["pii_personal"], label);
    assert.equal(byLabel[label].status, "rejected", label);
  }
  for (const label of ["tom.baker@example.net", "07912 345679", "Tom Baker"]) {
    assert.deepEqual(byLabel[label]?.tags, ["pii_third_party"], label);
    assert.equal(byLabel[label].status, "accepted", label);
  }
  await page.getByRole("link", { name: "letter.pdf" }).click();
  await page.waitForSelector(".box[data-candidate]");
  const email = byLabel["leah.khan@example.com"].candidate_id;
  assert.match(await page.getAttribute(`.box[data-candidate="${email}"]`, "class"), /\bsubject\b/);
  assert.match(await page.textContent(`[data-tags-for~="${email}"]`), /^SUBJECT kept/);
  assert.match(await page.textContent(`[data-candidate-item="${email}"] .swatch`), /^SUBJECT EMAIL$/);
  const third = byLabel["tom.baker@example.net"].candidate_id;
  assert.doesNotMatch(await page.getAttribute(`.box[data-candidate="${third}"]`, "class"), /\bsubject\b/);
  await screenshot(page, "review-subject");

  // A category chosen from the list hands the keys back to the page: "r" then keeps the box.
  await page.click(`.box[data-candidate="${third}"]`);
  // A pattern's finding claims no confidence it does not have.
  assert.doesNotMatch(await page.textContent(".candidate.selected"), /confidence/);
  await page.selectOption(".candidate.selected select", "unknown_other");
  await eventually(async () => {
    const now = await api.get(`/documents/${doc.document_id}/pages/1?job_id=${jobId}`);
    return now.candidates.find((c) => c.candidate_id === third).category === "unknown_other";
  }, "relabel");
  await page.keyboard.press("r");
  const kept = await eventually(async () => {
    const now = await api.get(`/documents/${doc.document_id}/pages/1?job_id=${jobId}`);
    const c = now.candidates.find((c) => c.candidate_id === third);
    return c.status === "rejected" && c;
  }, "the key after the list");
  assert.equal(kept.category, "unknown_other", "the key was the page's, not the list's");
  await page.keyboard.press("a");
  await eventually(async () => {
    const now = await api.get(`/documents/${doc.document_id}/pages/1?job_id=${jobId}`);
    return now.candidates.find((c) => c.candidate_id === third).status === "accepted";
  }, "accept again");

  // A document with nothing left to mark done says so instead of offering a disabled button.
  await api.post(`/pages/${view.page_id}/complete?job_id=${jobId}`, {});
  await page.reload();
  await page.waitForSelector(".box[data-candidate]");
  await page.getByRole("button", { name: "Complete document…" }).click();
  await page.waitForSelector("[data-sweep-none]");
  assert.equal(await page.getByRole("button", { name: "Complete", exact: true }).count(), 0);
  await page.locator(".dialog button.primary", { hasText: "Close" }).click();

  // ---- the subject edited from the Documents view ----
  await page.goto(`${server.origin}/#/matters/${jobId}`);
  await page.waitForSelector(".subject-panel");
  await page.locator(".subject-panel").getByRole("button", { name: "Edit" }).click();
  await page.fill("textarea[name=subject_references]", "CUST-00981");
  await page.getByRole("button", { name: "Save subject" }).click();
  await page.waitForSelector(".subject-panel [role=status]");
  assert.deepEqual((await api.get(`/jobs/${jobId}/subject`)).references, ["CUST-00981"]);

  // ---- Redact and pack, then the schedule downloaded and read back ----
  for (const p of (await api.get(`/documents/${doc.document_id}/pages?job_id=${jobId}`)).pages) {
    await api.post(`/pages/${p.page_id}/complete?job_id=${jobId}`, {});
  }
  await api.post(`/jobs/${jobId}/apply-redaction`, {});
  await eventually(async () => (await api.get(`/jobs/${jobId}`)).status === "completed", "Redact");
  await api.post(`/matters/${jobId}/disclosure-pack`, { dest_dir: join(server.home, "to send") });
  const redactions = (await api.get(`/jobs/${jobId}`)).redaction_count;
  assert.equal(redactions, 3, "the third party's name, e-mail address and number");

  await page.reload();
  await page.waitForSelector(".schedule-links");
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.locator(".schedule-links").getByRole("link", { name: "CSV" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "redaction-schedule.csv");
  const csv = readFileSync(await download.path(), "utf8").split("\r\n").filter((l) => l.length > 0);
  assert.match(csv[1], /^Matter,Khan SAR$/);
  assert.match(csv[2], /CUST-00981/);
  const header = csv.findIndex((l) => l.startsWith("Document,"));
  assert.ok(header > 0);
  const rows = csv.slice(header + 1);
  assert.equal(rows.length, redactions);
  for (const row of rows) {
    assert.match(row, /^letter\.pdf,1,/);
    assert.match(row, /A third party's personal data/);
    assert.doesNotMatch(row, /tom\.baker|345679/);
  }
  assert.deepEqual(problems, []);
});
