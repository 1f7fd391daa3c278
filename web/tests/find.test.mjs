// Find across the Matter as an operator meets it: `/` in the review, a name
// found in two documents, both redacted in one press as one group, and the
// group's panel beside either box removing them all again.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, journeySession, screenshot, writePdf } from "./harness.mjs";

const session = journeySession();

test("a name is found across the Matter, redacted in one press and removed in one press", async () => {
  const { server, page, api } = session;
  const folder = join(server.home, "Khan SAR");
  mkdirSync(folder, { recursive: true });
  writePdf(join(folder, "a-letter.pdf"), [["Dear Sir or Madam,", "Leah Khan visited the office on Monday.", "Yours faithfully,"]]);
  writePdf(join(folder, "b-notes.pdf"), [["Notes of the call.", "Spoke with leah khan about the repairs."]]);
  const { job_id: jobId } = await api.post("/jobs", { job_type: "redaction", source_mode: "local_folder", source_path: folder });
  const { documents } = await api.get(`/jobs/${jobId}/documents`);
  const letter = documents.find((d) => d.filename === "a-letter.pdf");
  const notes = documents.find((d) => d.filename === "b-notes.pdf");

  await page.goto(`${server.origin}/#/matters/${jobId}/review/${letter.document_id}/1`);
  await page.waitForSelector("main.review[data-view-page='1']");
  await page.keyboard.press("/");
  await page.fill("input[name=find_query]", "Leah Khan");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-find-count='2']");
  assert.match(await page.textContent(".find-hits"), /a-letter\.pdf p\.1.*Leah Khan.*b-notes\.pdf p\.1.*leah khan/s);
  await page.selectOption("select[name=find_category]", "person_name");
  await screenshot(page, "find");
  await page.getByRole("button", { name: "Redact all (2)" }).click();
  await page.waitForSelector("text=2 boxes added as one group");

  const boxes = async (doc) => (await api.get(`/documents/${doc.document_id}/pages/1?job_id=${jobId}`)).candidates;
  const [mine] = await boxes(letter);
  const [theirs] = await boxes(notes);
  assert.equal(mine.status, "accepted");
  assert.equal(mine.category, "person_name");
  assert.equal(theirs.status, "accepted");
  assert.equal(mine.propagation_group_id, theirs.propagation_group_id, "one group");

  // Beside either box, the group's panel removes every place at once.
  await page.keyboard.press("Escape");
  await page.locator(".dialog").waitFor({ state: "detached" }).catch(() => {});
  await page.click(`.box[data-candidate="${mine.candidate_id}"]`);
  const panel = page.locator(".group-panel[data-group-role=found]");
  await panel.waitFor();
  await panel.locator("[data-group-button=dismiss]").click();
  await eventually(async () => (await boxes(notes)).every((c) => c.status === "dismissed") || (await boxes(notes)).length === 0, "both removed");
});
