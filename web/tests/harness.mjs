// What the browser journeys and the interface benchmark share: generated
// PDFs, the real Velloran binary on a free port with a home of its own, a
// headless Chromium signed in through the session start, and a small API
// client to check what the screens wrote.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const TOKEN = "journey-token-0123456789-abcdefghijklmnopqrstuvwxyz";
const here = new URL(".", import.meta.url).pathname;
export const BINARY = process.env.VELLORAN_BINARY ?? resolve(here, "../../build/velloran");
export const SCREENSHOTS = process.env.VELLORAN_SCREENSHOTS ?? resolve(here, "../../build/screenshots");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";

// ---- generated documents ----

// A PDF whose pages show the given lines in Helvetica, one text object a
// page, so every word has a text layer the detectors read. A page given as
// { lines, after } also draws the operators of `after` (font /F1) after them.
export function writePdf(path, pages) {
  const objects = [];
  const add = (body) => objects.push(body); // the new object's number
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add(""); // the page tree, filled in below
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const kids = [];
  for (const page of pages) {
    const lines = Array.isArray(page) ? page : page.lines;
    const escaped = lines.map((l) => `(${l.replace(/[\\()]/g, (c) => "\\" + c)}) '`).join(" ");
    const content = `BT /F1 12 Tf 72 770 Td 18 TL ${escaped} ET${Array.isArray(page) ? "" : ` ${page.after}`}`;
    const stream = add(`<< /Length ${Buffer.byteLength(content, "latin1")} >>\nstream\n${content}\nendstream`);
    kids.push(
      add(
        `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${stream} 0 R >>`,
      ),
    );
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, "latin1"));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, "latin1");
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(path, out, "latin1");
}

// The Matter folder the journeys review: a two-page letter with an e-mail
// address, phone numbers and a password, and a one-page note.
export function writeCase(folder) {
  mkdirSync(folder, { recursive: true });
  writePdf(join(folder, "letter.pdf"), [
    [
      "Dear Sir or Madam,",
      "Please call me on 020 7946 0123 or write to jane.smith@example.com.",
      "Your reference is SAR-2024-001.",
      "Password: hunter2secret",
    ],
    ["The second page mentions john.doe@example.org", "and the telephone number 07700 900123."],
  ]);
  writePdf(join(folder, "notes.pdf"), [["Meeting notes", "Attendees were told to write to alice.brown@example.net."]]);
}

// ---- the server ----

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// `args` go after the usual ones (a bundle handed over at start-up, say).
// A fresh Velloran on a home of its own. Unless `firstRun`, its operator has
// already accepted the terms and made the privacy choice, as on any later day.
// `env`: variables added to the program's environment.
export async function startVelloran(args = [], { firstRun = false, env: extraEnv = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "velloran-journey-"));
  if (!firstRun) {
    mkdirSync(join(home, ".velloran"), { recursive: true });
    writeFileSync(
      join(home, ".velloran", "eula-acceptance.json"),
      JSON.stringify({ accepted_version: "1.1", accepted_at: "2026-01-01T00:00:00+00:00" }),
    );
    writeFileSync(join(home, ".velloran", "privacy.json"), JSON.stringify({ error_reporting: false, decided: true }));
  }
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    VELLORAN_LAUNCH_TOKEN: TOKEN,
    VELLORAN_DOCUMENTS_ROOT: join(home, "Documents", "Velloran"),
    ...extraEnv,
  };
  delete env.VELLORAN_ERROR_DSN; // a journey never reports anywhere
  const child = spawn(BINARY, ["--no-window", "--port", String(port), ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const origin = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 60_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`velloran exited early:\n${output}`);
    try {
      const r = await fetch(`${origin}/api/v1/health`, { headers: { "X-Velloran-Token": TOKEN } });
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`velloran did not answer within a minute:\n${output}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    home,
    origin,
    output: () => output,
    async stop() {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A client for checking what the screens wrote, through the same API.
export function apiClient(origin) {
  const call = async (method, path, body) => {
    const r = await fetch(`${origin}/api/v1${path}`, {
      method,
      headers: { "X-Velloran-Token": TOKEN, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : method === "POST" ? "" : undefined,
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${path} answered ${r.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return { get: (p) => call("GET", p), post: (p, b) => call("POST", p, b) };
}

// ---- the browser ----

// The native window's bridge, played by a script: each picker answers what
// the test put in `window.chosen`, or fails as the real one does on a name
// it cannot pass on; every call is recorded.
export const FAKE_DESKTOP = `
  window.calls = [];
  window.chosen = {};
  const answer = (method, args) => {
    window.calls.push([method, ...args]);
    const chosen = window.chosen[method];
    if (chosen instanceof Error) return Promise.reject(chosen);
    return Promise.resolve(chosen === undefined ? null : chosen);
  };
  window.velloranDesktop = Object.fromEntries(
    ["pick_folder", "pick_handoff_zip", "pick_pdf", "pick_backup_zip", "open_path", "reveal_path"].map((m) => [
      m,
      (...args) => answer(m, args),
    ]),
  );
`;

// `desktop`: a script that defines `window.velloranDesktop` before the
// interface loads, standing in for the native window's bridge.
export async function openBrowser(origin, viewport = { width: 1280, height: 800 }, { desktop } = {}) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // CI runs as root in a container, where Chromium's sandbox cannot start.
    args: ["--no-sandbox", "--disable-dev-shm-usage"],
  });
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  if (desktop) await context.addInitScript(desktop);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.goto(`${origin}/api/v1/session/start?launch=${TOKEN}`);
  return { browser, page, problems };
}

// Velloran and a browser page for a file's tests: started before them,
// stopped after. Its fields (`server`, `api`, `browser`, `page`,
// `problems`) are set once the file's `before` has run.
export function journeySession() {
  const session = {};
  before(async () => {
    session.server = await startVelloran();
    session.api = apiClient(session.server.origin);
    Object.assign(session, await openBrowser(session.server.origin));
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.stop();
  });
  return session;
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

// Polls `check` (which may throw) until it returns a truthy value.
export async function eventually(check, what, budgetMs = 120_000) {
  const deadline = Date.now() + budgetMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
