// The first run in headless Chromium against the real binary: nothing but
// the terms and the privacy choice until the terms are accepted; the choice
// is recorded, and Settings shows and changes it afterwards.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { apiClient, openBrowser, screenshot, startVelloran } from "./harness.mjs";

let server;
let browser;
let page;
let api;

before(async () => {
  server = await startVelloran([], { firstRun: true });
  api = apiClient(server.origin);
  ({ browser, page } = await openBrowser(server.origin));
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("a first run asks for the terms and the privacy choice before anything else", async () => {
  await page.goto(`${server.origin}/#/`);
  await page.waitForSelector("[data-first-run]");
  assert.equal(await page.locator("h1:has-text('Matters')").count(), 0, "no Matter screen before the terms");
  assert.match(await page.textContent("[data-terms-text]"), /Velloran — terms of use \(version 1\.1\)/);
  assert.match(await page.textContent("[data-reporting]"), /never holds document text, personal data, file names/);
  assert.equal(await page.isChecked("input[name=reporting][data-choice=on]"), true, "on unless the operator says otherwise");
  assert.equal(await page.isDisabled("button:has-text('I accept')"), true, "not before the terms are read");
  await screenshot(page, "first-run");

  await page.check("input[name=reporting][data-choice=off]");
  await page.check("input[name=read_terms]");
  await page.click("button:has-text('I accept')");
  await page.waitForSelector("h1:has-text('Matters')");

  const terms = await api.get("/eula");
  assert.equal(terms.accepted, true);
  assert.equal(terms.accepted_version, "1.1");
  const privacy = (await api.get("/settings/privacy")).error_reporting;
  assert.equal(privacy.error_reporting_enabled, false);
  assert.equal(privacy.decided, true);

  // Settings shows the choice and changes it; a reload does not ask again.
  await page.reload();
  await page.click("nav a:has-text('Settings')");
  await page.waitForSelector("[data-privacy-state]");
  assert.match(await page.textContent("[data-privacy-state]"), /Nothing is sent/);
  assert.match(await page.textContent("[data-terms-state]"), /Version 1\.1, accepted/);
  assert.match(await page.textContent("[data-version]"), /Velloran 1\.2\.0/);
  assert.notEqual(await page.inputValue("input[name=operator_name]"), "", "the account's name, pre-filled");
  await page.check("input[name=reporting][data-choice=on]");
  await page.waitForSelector("[data-privacy-state] >> text=Error reports are allowed");
  assert.equal((await api.get("/settings/privacy")).error_reporting.error_reporting_enabled, true);
  await page.waitForSelector("[data-similar-state=on]");
  await screenshot(page, "settings");
});
