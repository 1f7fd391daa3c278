// Measures the interface where an operator feels it, in headless Chromium
// against the real binary: key press to the box's new state on screen, a
// next page whose render is cached, and the size of what the browser
// downloads. Prints one JSON object; asserts nothing.
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";
import { apiClient, eventually, openBrowser, startVelloran, writePdf } from "../tests/harness.mjs";

const DIST = resolve(new URL(".", import.meta.url).pathname, "../dist");
const ROUNDS = 40;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function distSize() {
  let raw = 0;
  let gzip = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (!name.startsWith(".")) {
        const bytes = readFileSync(path);
        raw += bytes.length;
        gzip += gzipSync(bytes, { level: 9 }).length;
      }
    }
  };
  walk(DIST);
  return { bytes: raw, gzip_bytes: gzip };
}

const server = await startVelloran();
const { browser, page } = await openBrowser(server.origin);
try {
  const api = apiClient(server.origin);
  const folder = join(server.home, "case");
  const lines = Array.from({ length: 12 }, (_, i) => `Contact person${i}@example.com or 020 7946 ${String(1000 + i)}`);
  mkdirSync(folder, { recursive: true });
  writePdf(join(folder, "bench.pdf"), [lines, lines, lines]);
  const job = await api.post("/jobs", {
    job_type: "redaction",
    source_mode: "local_folder",
    source_path: folder,
    matter_name: "Bench",
    run_in_background: true,
    detect_after_creation: { detect_pii: true, detect_credentials: false, detect_signatures: false },
  });
  console.error("bench: waiting for detection");
  await eventually(async () => (await api.get(`/jobs/${job.job_id}`)).status === "review", "detection");
  const doc = (await api.get(`/jobs/${job.job_id}/documents`)).documents[0];

  console.error("bench: rendering every page once");
  // Every page once, so their renders are cached; then back to the first.
  for (const n of [1, 2, 3, 1]) {
    await page.goto(`${server.origin}/#/matters/${job.job_id}/review/${doc.document_id}/${n}`);
    await page.waitForSelector(`main.review[data-view-page='${n}'] .box[data-candidate]`);
  }

  console.error("bench: key to screen");
  // Key to screen: the selected box's status attribute changes and a frame is painted.
  const keyToScreen = await page.evaluate(async (rounds) => {
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const box = document.querySelector(".box.selected");
      const want = box.dataset.status === "rejected" ? "accepted" : "rejected";
      const key = want === "rejected" ? "r" : "a";
      const t0 = performance.now();
      window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
      await new Promise((done) => {
        const check = () => {
          const now = document.querySelector(".box.selected");
          if (now && now.dataset.status === want) requestAnimationFrame(() => done());
          else requestAnimationFrame(check);
        };
        check();
      });
      times.push(performance.now() - t0);
      // Let the server's confirmation land before the next press.
      await new Promise((r) => setTimeout(r, 150));
    }
    return times;
  }, ROUNDS);

  // Next page, its render cached: from the key to the new image painted.
  const nextPage = [];
  for (let i = 0; i < 10; i++) {
    await page.goto(`${server.origin}/#/matters/${job.job_id}/review/${doc.document_id}/1`);
    await page.waitForSelector("main.review[data-view-page='1'] .box[data-candidate]");
    await page.waitForTimeout(200); // the look-ahead fetch of page 2's image
    nextPage.push(
      await page.evaluate(async () => {
        const t0 = performance.now();
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "j", bubbles: true }));
        await new Promise((done) => {
          const check = () => {
            const img = document.querySelector("main.review[data-page='2'] .sheet img");
            if (img && img.complete && img.naturalWidth > 0) requestAnimationFrame(() => done());
            else requestAnimationFrame(check);
          };
          check();
        });
        return performance.now() - t0;
      }),
    );
  }

  console.log(
    JSON.stringify(
      {
        key_to_box_state_ms: {
          p50: +percentile(keyToScreen, 50).toFixed(1),
          p95: +percentile(keyToScreen, 95).toFixed(1),
          rounds: ROUNDS,
        },
        cached_next_page_ms: { p50: +percentile(nextPage, 50).toFixed(1), max: +Math.max(...nextPage).toFixed(1) },
        web_dist: distSize(),
      },
      null,
      2,
    ),
  );
} finally {
  await browser.close();
  await server.stop();
}
