// Copies and threads as an operator meets them: the Documents view shows a
// letter and its copy together with the thread its e-mails make, and once
// the letter is reviewed one press excludes the copy as a copy of it.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, journeySession, screenshot, writePdf } from "./harness.mjs";

const session = journeySession();

function eml(id, inReplyTo, subject, date, body) {
  return [
    "From: Sam Okafor <sam.okafor@example.com>",
    "To: Repairs <repairs@council.example>",
    `Subject: ${subject}`,
    `Date: ${date}`,
    `Message-ID: <${id}>`,
    ...(inReplyTo ? [`In-Reply-To: <${inReplyTo}>`] : []),
    "Content-Type: text/plain; charset=utf-8",
    "",
    body,
    "",
  ].join("\r\n");
}

test("a reviewed letter's copy is excluded as its copy from the Documents view", async () => {
  const { server, page, api } = session;
  const folder = join(server.home, "Okafor SAR");
  mkdirSync(folder, { recursive: true });
  writePdf(join(folder, "letter.pdf"), [
    [
      "Dear Mr Okafor,",
      "Thank you for your letter of 3 March about the repairs to your flat.",
      "Our surveyor visited on 12 March and found damp in the bedroom wall.",
      "Yours sincerely, Margaret Ellison, Housing Officer",
    ],
  ]);
  copyFileSync(join(folder, "letter.pdf"), join(folder, "letter (saved again).pdf"));
  const first = "The boiler in my flat stopped working on Monday.";
  writeFileSync(join(folder, "1.eml"), eml("m1@example.com", "", "Boiler broken", "Mon, 3 Mar 2025 09:00:00 +0000", first));
  writeFileSync(
    join(folder, "2.eml"),
    eml("m2@example.com", "m1@example.com", "Re: Boiler broken", "Mon, 3 Mar 2025 11:00:00 +0000", `Thursday then.\n\n> ${first}`),
  );
  const { job_id: jobId } = await api.post("/jobs", { job_type: "redaction", source_mode: "local_folder", source_path: folder });
  await eventually(async () => (await api.get(`/jobs/${jobId}/duplicates`)).groups.length === 2, "the copies found");
  await api.post(`/jobs/${jobId}/start-detection`, { detect_signatures: false, detect_pii: true, detect_credentials: false });
  await eventually(async () => (await api.get(`/jobs/${jobId}`)).status === "review", "detection done");

  await page.goto(`${server.origin}/#/matters/${jobId}`);
  const panel = page.locator(".copies-panel");
  await panel.locator(".copy-group.exact").waitFor();
  assert.match(await panel.locator(".copy-group.exact").textContent(), /Exact copies \(2 documents\).*letter.*the same file/s);
  assert.match(await panel.locator(".copy-group.thread").textContent(), /E-mail thread.*1\.eml.*quoted whole in a later message.*2\.eml/s);
  assert.match(await panel.locator(".copy-group.exact").textContent(), /Review one of them first/);

  // The operator reviews the letter; its copy can then go as its copy.
  const { documents } = await api.get(`/jobs/${jobId}/documents`);
  const letter = documents.find((d) => d.filename === "letter.pdf");
  const copy = documents.find((d) => d.filename === "letter (saved again).pdf");
  await api.get(`/documents/${letter.document_id}/pages/1?job_id=${jobId}`);
  await api.post(`/documents/${letter.document_id}/complete?job_id=${jobId}`, {});
  await page.reload();
  const exclude = panel.getByRole("button", { name: "Exclude the others as copies of letter.pdf" });
  await exclude.waitFor();
  await screenshot(page, "documents-copies");
  await exclude.click();
  await panel.getByRole("status").waitFor();
  assert.match(await panel.getByRole("status").textContent(), /1 copy of letter\.pdf excluded as a copy\./);
  await eventually(async () => /excluded as a copy/.test(await panel.locator(".copy-group.exact").textContent()), "the copy marked");
  const after = (await api.get(`/jobs/${jobId}/documents`)).documents.find((d) => d.document_id === copy.document_id);
  assert.equal(after.exclusion_reason, "duplicate");
  assert.equal(after.exclusion_duplicate_of, letter.document_id);
  await screenshot(page, "documents-copies-excluded");
});
