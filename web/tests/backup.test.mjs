// Backup and restore in headless Chromium against the real binary: a Matter
// with a decision is backed up to a folder from its documents view, then the
// archive is checked and restored as a second Matter under a new name, whose
// decisions and documents come back with it.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { apiClient, openBrowser, screenshot, startVelloran, writePdf } from "./harness.mjs";

let server;
let browser;
let page;
let api;
let jobId;

before(async () => {
  server = await startVelloran();
  api = apiClient(server.origin);
  ({ browser, page } = await openBrowser(server.origin));
  const folder = join(server.home, "Request 2024-051");
  mkdirSync(folder, { recursive: true });
  writePdf(join(folder, "letter.pdf"), [["Write to Sam Jones at the usual address."]]);
  const job = await api.post("/jobs", {
    job_type: "redaction",
    source_mode: "local_folder",
    source_path: folder,
    matter_name: "Jones SAR",
  });
  jobId = job.job_id;
  const [doc] = (await api.get(`/jobs/${jobId}/documents`)).documents;
  const [first] = (await api.get(`/documents/${doc.document_id}/pages?job_id=${jobId}`)).pages;
  await api.post("/review-actions", {
    job_id: jobId,
    action_type: "add_candidate",
    page_id: first.page_id,
    x: 300,
    y: 330,
    width: 400,
    height: 60,
    category: "person_name",
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("an operator backs a Matter up and restores it as a new Matter", async () => {
  const folder = join(server.home, "Backups");
  await page.goto(`${server.origin}/#/matters/${jobId}`);
  await page.click("button:has-text('Back up…')");
  await page.fill("input[name=backup_folder]", folder);
  await page.click("[role=dialog] button[type=submit]");
  const done = await page.waitForSelector("[data-backup-done]");
  const said = await done.textContent();
  assert.match(said, /Backed up to jones-sar-.*\.orvbackup/);
  assert.match(said, /1 decision, 1 source file, 0 disclosure packs/);
  const archive = join(folder, said.match(/(jones-sar-\S+?\.orvbackup)/)[1]);
  assert.ok(existsSync(archive), archive);
  await screenshot(page, "backup-done");
  await page.click("[role=dialog] button:has-text('Done')");

  await page.goto(`${server.origin}/#/`);
  await page.click("a:has-text('Restore from a backup')");
  await page.fill("input[name=backup]", archive);
  await page.click("button:has-text('Check backup')");
  await page.waitForSelector("[data-manifest]");
  assert.equal(await page.textContent("[data-matter-name]"), "Jones SAR");
  assert.match(await page.textContent("[data-holds]"), /1 decision, 1 source file, 0 disclosure packs/);
  await screenshot(page, "restore-manifest");
  await page.fill("input[name=name]", "Jones SAR (restored)");
  await page.click("button:has-text('Restore as a new Matter')");
  await page.waitForSelector("[data-summary=restored]");
  await screenshot(page, "restore-done");
  await page.click("button:has-text('Open the restored Matter')");
  await page.waitForSelector("h1:has-text('Jones SAR (restored)')");

  const jobs = (await api.get("/jobs")).jobs;
  const restored = jobs.find((j) => j.matter_name === "Jones SAR (restored)");
  assert.ok(restored, "the restored Matter is listed");
  assert.notEqual(restored.job_id, jobId);
  assert.equal(restored.document_count, 1);
  assert.ok(jobs.some((j) => j.job_id === jobId), "the original is still there");
  const [doc] = (await api.get(`/jobs/${restored.job_id}/documents`)).documents;
  const view = await api.get(`/documents/${doc.document_id}/pages/1?job_id=${restored.job_id}`);
  assert.equal(view.candidates.length, 1, "the operator's box came back");
  assert.equal(view.candidates[0].status, "accepted");
});

test("a file that is not a backup is refused in words", async () => {
  await page.goto(`${server.origin}/#/restore`);
  await page.fill("input[name=backup]", join(server.home, "Request 2024-051", "letter.pdf"));
  await page.click("button:has-text('Check backup')");
  await page.waitForSelector(".error >> text=The selected file is not a valid backup archive.");
  assert.equal(await page.locator("[data-manifest]").count(), 0);
});
