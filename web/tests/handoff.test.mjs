// A bundle handed over at start-up opens the intake screen by itself: the
// checked preview shows the case, the people and the records, and Create
// makes the Matter with its records in. A bad bundle typed in is refused
// with each of its faults listed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { apiClient, eventually, openBrowser, screenshot, startVelloran, writePdf } from "./harness.mjs";

let server;
let browser;
let page;
let problems;
let api;
let scratch;
let bundle;

// A zip of the files in `folder`, made by the zip tool as an intake tool would.
function zipFolder(folder, target) {
  execFileSync("zip", ["-q", "-r", target, "."], { cwd: folder });
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "velloran-bundle-"));
  const folder = join(scratch, "case");
  execFileSync("mkdir", ["-p", join(folder, "originals")]);
  writePdf(join(folder, "originals", "letter.pdf"), [["Dear Jo, about your claim."]]);
  writePdf(join(folder, "originals", "reply.pdf"), [["We replied to jo.smith@example.org."]]);
  const record = (id, name) => ({
    record_id: id,
    original_filename: name,
    file_format: "pdf",
    source_type: "email_attachment",
    path_in_bundle: `originals/${name}`,
  });
  writeFileSync(
    join(folder, "handoff.json"),
    JSON.stringify({
      handoff_version: "1.0",
      case_id: "CASE-2024-031",
      subject: { name: "Jo Smith", email_addresses: ["jo.smith@example.org"] },
      requester: { name: "A. Advocate", relationship: "advocate", email_addresses: ["help@advocacy.example"] },
      scope_file: "scope.txt",
      records: [
        record("R1", "letter.pdf"),
        record("R2", "reply.pdf"),
        { ...record("R3", "ledger.xyz"), file_format: "xyz" },
      ],
    }),
  );
  writeFileSync(join(folder, "originals", "ledger.xyz"), "no converter reads this");
  writeFileSync(join(folder, "decisions.jsonl"), "{}\n");
  bundle = join(scratch, "case-2024-031.zip");
  zipFolder(folder, bundle);
  // The same case with one original left out.
  rmSync(join(folder, "originals", "reply.pdf"));
  zipFolder(folder, join(scratch, "short.zip"));

  server = await startVelloran(["--ingest-handoff-bundle", bundle]);
  api = apiClient(server.origin);
  ({ browser, page, problems } = await openBrowser(server.origin));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

test("a bundle handed over at start-up is previewed and made into a Matter", async () => {
  await page.waitForSelector("[data-preview]");
  assert.match(page.url(), /#\/handoff\//);
  assert.equal(await page.inputValue("input[name=bundle]"), bundle);
  assert.match(await page.textContent("[data-case]"), /CASE-2024-031/);
  assert.match(await page.textContent("[data-person=Subject]"), /Jo Smith.*jo\.smith@example\.org/s);
  assert.match(await page.textContent("[data-person=Requester]"), /A\. Advocate — advocate/);
  assert.match(await page.textContent("[data-records]"), /3 documents: 2 PDF, 1 XYZ/);
  assert.match(await page.textContent("[data-warnings]"), /Scope file referenced but not present in zip: scope\.txt/);
  await screenshot(page, "handoff-preview");

  await page.fill("input[name=name]", "Smith SAR");
  await page.click("button:has-text('Create Matter')");
  const matter = await eventually(async () => {
    const jobs = (await api.get("/jobs")).jobs;
    const made = jobs.find((j) => j.matter_name === "Smith SAR");
    return made && made.status === "created" ? made : null;
  }, "the Matter is created");
  assert.equal(matter.source_mode, "handoff_bundle");
  assert.equal(matter.document_count, 3);
  const meta = await api.get(`/matters/${matter.job_id}/handoff`);
  assert.equal(meta.case_id, "CASE-2024-031");
  assert.deepEqual(meta.subject_emails, ["jo.smith@example.org"]);
  // The screen ends on what came in, and names the record that did not.
  const summary = await page.waitForSelector("[data-summary=created]");
  const said = await summary.textContent();
  assert.match(said, /2 documents imported/);
  assert.match(said, /ledger\.xyz.*Unsupported file_format/s);
  await screenshot(page, "handoff-created");

  // The hand-over is read once: a reload stays where the operator is.
  assert.equal((await api.get("/startup-handoff")).bundle_path, null);
});

test("a bundle with a missing original is refused with what is missing", async () => {
  await page.goto(`${server.origin}/#/handoff`);
  await page.fill("input[name=bundle]", join(scratch, "short.zip"));
  await page.click("button:has-text('Check bundle')");
  await page.waitForSelector("[data-refused]");
  const text = await page.textContent("[data-refused]");
  assert.match(text, /1 record file\(s\) referenced by manifest are missing from the bundle\./);
  assert.match(text, /missing: originals\/reply\.pdf/);
  assert.equal(await page.$("[data-preview]"), null);
  await screenshot(page, "handoff-refused");
  assert.deepEqual(problems, []);
});

test("a bundle dropped from the file manager is checked at once; a drop without a place is answered", async () => {
  await page.goto(`${server.origin}/#/handoff`);
  await page.waitForSelector("input[name=bundle]");
  const drop = (links) =>
    page.evaluate((uriList) => {
      const data = new DataTransfer();
      if (uriList) data.setData("text/uri-list", uriList);
      document.querySelector("main").dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    }, links);
  await drop("");
  await page.waitForSelector("[data-drop-error]");
  assert.match(await page.textContent("[data-drop-error]"), /does not say where it is on this computer/);

  // A file manager's link, with its spaces and escapes; comments are skipped.
  const short = join(scratch, "dropped bundle #2.zip");
  copyFileSync(join(scratch, "short.zip"), short);
  await drop(`# dropped\r\nfile://${short.split("/").map(encodeURIComponent).join("/")}\r\n`);
  await page.waitForSelector("[data-refused]");
  assert.equal(await page.inputValue("input[name=bundle]"), short);
  assert.equal(await page.$("[data-drop-error]"), null);
  assert.match(await page.textContent("[data-refused]"), /missing: originals\/reply\.pdf/);
  assert.deepEqual(problems, []);
});
