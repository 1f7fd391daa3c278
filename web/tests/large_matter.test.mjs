// A Matter of more documents than one screen draws: the list draws its rows
// a screenful at a time, says how many are left, and search still reaches
// every document.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, journeySession, screenshot, writePdf } from "./harness.mjs";

const session = journeySession();

test("a long documents list draws a screenful at a time and search reaches every row", async () => {
  const { server, page, api } = session;
  const folder = join(server.home, "Large SAR");
  mkdirSync(folder, { recursive: true });
  for (let i = 1; i <= 230; ++i) writePdf(join(folder, `note-${String(i).padStart(3, "0")}.pdf`), [[`Note ${i}.`]]);
  const { job_id: jobId } = await api.post("/jobs", { job_type: "redaction", source_mode: "local_folder", source_path: folder });

  await page.goto(`${server.origin}/#/matters/${jobId}`);
  await page.waitForSelector("tr[data-document]");
  const rows = () => page.locator("tr[data-document]").count();
  assert.equal(await rows(), 200);
  assert.match(await page.textContent("[data-listed]"), /^230 documents$/);
  assert.match(await page.textContent("p:has([data-more-rows])"), /Showing 200 of 230\./);
  await page.locator("[data-more-rows]").scrollIntoViewIfNeeded();
  await screenshot(page, "documents-more-rows");
  await page.click("[data-more-rows]");
  await eventually(async () => (await rows()) === 230, "every row drawn");
  assert.equal(await page.locator("[data-more-rows]").count(), 0);

  // A document past the first screenful is found by its name.
  await page.reload();
  await page.waitForSelector("tr[data-document]");
  await page.fill("input[name=document_search]", "note-229");
  await eventually(async () => (await rows()) === 1, "the one document found");
  assert.match(await page.textContent("tr[data-document]"), /note-229\.pdf/);
});
