// Backup and restore in headless Chromium against the real binary: a Matter
// with a decision is backed up to a folder from its documents view, then the
// archive is checked and restored as a second Matter under a new name, whose
// decisions and documents come back with it.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { apiClient, FAKE_DESKTOP, openBrowser, screenshot, startVelloran, writePdf } from "./harness.mjs";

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
  // In a browser there is no file dialog, and the screen says so.
  await page.waitForSelector("input[name=backup]");
  assert.equal(await page.locator("[data-pick]").count(), 0);
  assert.match(await page.textContent("[data-path-hint]"), /File dialogs open only in the Velloran window; in a browser, type the full path\./);
  await page.fill("input[name=backup]", join(server.home, "Request 2024-051", "letter.pdf"));
  await page.click("button:has-text('Check backup')");
  await page.waitForSelector(".error >> text=The selected file is not a valid backup archive.");
  assert.equal(await page.locator("[data-manifest]").count(), 0);
});

test("inside the window, the dialogs fill the paths and a chosen backup is checked at once", async () => {
  const windowed = await openBrowser(server.origin, undefined, { desktop: FAKE_DESKTOP });
  try {
    const p = windowed.page;
    const folder = join(server.home, "Chosen backups");
    await p.goto(`${server.origin}/#/matters/${jobId}`);
    await p.click("button:has-text('Back up…')");
    await p.evaluate((f) => (window.chosen.pick_folder = f), folder);
    await p.click("[role=dialog] [data-pick=pick_folder]");
    await p.waitForFunction((f) => document.querySelector("input[name=backup_folder]").value === f, folder);
    assert.doesNotMatch(await p.textContent("[role=dialog] [data-path-hint]"), /File dialogs open only/);
    await p.click("[role=dialog] button[type=submit]");
    const said = await (await p.waitForSelector("[data-backup-done]")).textContent();
    const archive = join(folder, said.match(/(jones-sar-\S+?\.orvbackup)/)[1]);
    assert.ok(existsSync(archive), archive);

    // A cancelled dialog changes nothing; a chosen backup is checked without another press.
    await p.goto(`${server.origin}/#/restore`);
    await p.fill("input[name=backup]", "typed by hand");
    await p.click("[data-pick=pick_backup_zip]");
    assert.equal(await p.inputValue("input[name=backup]"), "typed by hand");
    await p.evaluate((a) => (window.chosen.pick_backup_zip = a), archive);
    await p.click("[data-pick=pick_backup_zip]");
    await p.waitForSelector("[data-manifest]");
    assert.equal(await p.inputValue("input[name=backup]"), archive);
    await screenshot(p, "restore-chosen");

    // A dialog that fails says why, in its own words.
    await p.goto(`${server.origin}/#/handoff`);
    await p.evaluate(() => {
      window.chosen.pick_handoff_zip = new Error("The chosen name is not valid UTF-8; rename it and choose again.");
    });
    await p.click("[data-pick=pick_handoff_zip]");
    await p.waitForSelector(".error >> text=The chosen name is not valid UTF-8; rename it and choose again.");

    const calls = await p.evaluate(() => window.calls);
    assert.deepEqual(
      calls.map((c) => c[0]),
      ["pick_folder", "pick_backup_zip", "pick_backup_zip", "pick_handoff_zip"],
    );
    assert.deepEqual(windowed.problems, []);
  } finally {
    await windowed.browser.close();
  }
});
