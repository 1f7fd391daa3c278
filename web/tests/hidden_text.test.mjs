// Text a page holds but does not show, in headless Chromium against the real
// binary: the review page says so and shows the hidden line over the page
// (and hides it on request), the box detection found there is marked, and the
// documents view and the Redact dialog name the page.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, journeySession, screenshot, writePdf } from "./harness.mjs";

const session = journeySession();

test("hidden text is shown to the reviewer and named before Redact", async () => {
  const { server, page, api } = session;
  const folder = join(server.home, "Request 2024-077");
  mkdirSync(folder, { recursive: true });
  writePdf(join(folder, "letter.pdf"), [
    {
      lines: ["Dear Sir or Madam,", "Thank you for your letter.", "Yours faithfully,"],
      after: "1 1 1 rg BT /F1 12 Tf 72 600 Td (Daniel Whitcombe daniel.w@example.org) Tj ET",
    },
  ]);
  const { job_id: jobId } = await api.post("/jobs", {
    job_type: "redaction",
    source_mode: "local_folder",
    source_path: folder,
    matter_name: "Whitcombe SAR",
  });
  await api.post(`/jobs/${jobId}/start-detection`, { detect_signatures: false, detect_pii: true, detect_credentials: false });
  await eventually(async () => (await api.get(`/jobs/${jobId}`)).status === "review", "detection");
  const [doc] = (await api.get(`/jobs/${jobId}/documents`)).documents;
  assert.equal(doc.hidden_text_pages, 1);

  await page.goto(`${server.origin}/#/matters/${jobId}/review/${doc.document_id}/1`);
  await page.waitForSelector("[data-hidden-text]");
  assert.match(await page.textContent("[data-hidden-text]"), /Text on this page is hidden from view: 1 line/);
  assert.match(await page.textContent(".hidden-line"), /Daniel Whitcombe daniel\.w@example\.org/);
  assert.equal(await page.getAttribute(".hidden-line", "data-hidden-line"), "same_colour");
  await page.waitForSelector("[data-hidden-candidate]");
  await screenshot(page, "review-hidden-text");
  await page.getByRole("button", { name: "Hide the hidden text" }).click();
  await page.waitForSelector(".hidden-line", { state: "detached" });

  await page.goto(`${server.origin}/#/matters/${jobId}`);
  await page.waitForSelector("[data-hidden-text-count='1']");
  await screenshot(page, "documents-hidden-text");
  await page.getByRole("button", { name: "Redact…" }).click();
  await page.waitForSelector(".dialog [data-hidden-text-pages='1']");
  assert.match(await page.textContent(".dialog [data-hidden-text-pages]"), /letter\.pdf, page 1/);
  await screenshot(page, "redact-hidden-text");
});
