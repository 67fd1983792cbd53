// Browser mode end to end: the real executable on a free loopback port, its
// guards against foreign callers and bad requests, and the UI in Chromium.
// Usage: node browser_mode.e2e.mjs /path/to/corvelle
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const requireFromFrontend = createRequire(path.join(here, "../../frontend/package.json"));
const { chromium } = requireFromFrontend("playwright-core");

const exe = process.argv[2];
if (!exe || !fs.existsSync(exe)) {
  console.error("usage: node browser_mode.e2e.mjs /path/to/corvelle");
  process.exit(2);
}
const CHROMIUM = fs.existsSync("/usr/lib/chromium/chromium") ? "/usr/lib/chromium/chromium" : "/usr/bin/chromium";
const CLOCK = /[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \S+/;

function fnv1a(s) {
  let h = 2166136261;
  for (const b of Buffer.from(s, "utf8")) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

const cleanups = [];
async function cleanup() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch (err) {
      console.error("cleanup:", err);
    }
  }
}
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function startApp() {
  const home = tempDir("corvelle-e2e-home-");
  const env = {
    PATH: "/usr/bin:/bin",
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    CORVELLE_LISTEN: "127.0.0.1:0",
    // Start-up fetches (lifecycle data) go to a closed loopback port, never out.
    https_proxy: "http://127.0.0.1:9",
    HTTPS_PROXY: "http://127.0.0.1:9",
    http_proxy: "http://127.0.0.1:9",
    CORVELLE_LIFECYCLE_BASE_URL: "http://127.0.0.1:9",
  };
  const child = spawn(exe, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.resume();
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGKILL");
      await new Promise((r) => child.once("exit", r));
    }
  });
  const m = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed; stderr:\n${stderr}`)), 20000);
    const check = () => {
      const hit = /Corvelle UI: (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))\n/.exec(stderr);
      if (hit) {
        clearTimeout(timer);
        resolve(hit);
      }
    };
    child.stderr.on("data", check);
    child.once("exit", (code) => reject(new Error(`exited with ${code}; stderr:\n${stderr}`)));
    check();
  });
  return { child, url: m[1], port: Number(m[2]), token: m[3], stderr: () => stderr };
}

// One raw HTTP/1.1 exchange, so Host and every other header are exactly as written.
function rawRequest(port, head, body = "", { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let data = Buffer.alloc(0);
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error("no answer in time"));
    }, timeoutMs);
    sock.on("error", () => {}); // a server closing early is judged by what it answered
    sock.on("data", (d) => {
      data = Buffer.concat([data, d]);
      const text = data.toString("latin1");
      const end = text.indexOf("\r\n\r\n");
      if (end < 0) return;
      const len = /\r\ncontent-length: *(\d+)/i.exec(text.slice(0, end));
      if (len && data.length >= end + 4 + Number(len[1])) finish();
    });
    sock.on("close", finish);
    let done = false;
    function finish() {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      const text = data.toString("utf8");
      const end = text.indexOf("\r\n\r\n");
      if (end < 0) return reject(new Error(`no HTTP answer: ${JSON.stringify(text)}`));
      const [statusLine, ...lines] = text.slice(0, end).split("\r\n");
      const headers = {};
      for (const l of lines) {
        const i = l.indexOf(":");
        headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
      }
      resolve({ status: Number(statusLine.split(" ")[1]), headers, body: text.slice(end + 4) });
    }
    sock.write(head + "\r\n" + body);
  });
}

function callHead(port, { host = `127.0.0.1:${port}`, token, length, extra = "" }) {
  let h = `POST /corvelle/call HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\nConnection: close\r\n`;
  if (token !== undefined) h += `X-Corvelle-Token: ${token}\r\n`;
  h += `Content-Length: ${length}\r\n` + extra;
  return h;
}

async function call(app, body, opts = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  const token = "token" in opts ? opts.token : app.token;
  return rawRequest(app.port, callHead(app.port, { ...opts, token, length: Buffer.byteLength(text) }), text);
}

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push(["ok", name]);
    console.log(`ok   ${name}`);
  } catch (err) {
    results.push(["FAIL", name]);
    console.log(`FAIL ${name}\n${err.stack ?? err}`);
  }
}

async function readEvents(port, token, predicate, ms) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let buf = "";
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`no matching event in ${ms} ms; got ${JSON.stringify(buf.slice(0, 500))}`));
    }, ms);
    sock.on("data", (d) => {
      buf += d.toString("utf8");
      for (const line of buf.split("\n")) {
        if (!line.startsWith("data: ")) continue;
        const rec = JSON.parse(line.slice(6));
        if (predicate(rec)) {
          clearTimeout(timer);
          sock.destroy();
          resolve(rec);
          return;
        }
      }
    });
    sock.on("error", () => {});
    sock.write(`GET /corvelle/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Corvelle-Token: ${token}\r\n\r\n`);
  });
}

const VERSION = "ostrum.UpdateService.CurrentVersion";

async function main() {
  const app = await startApp();
  const stillServing = async () => {
    const r = await call(app, { callId: "alive", methodName: VERSION, args: [] });
    assert.equal(r.status, 200, "the server stopped serving after a bad request");
    assert.equal(r.body, "0.0.3");
  };

  await check("call by name and by id answer the same raw text", async () => {
    const byName = await call(app, { callId: "a", methodName: VERSION, args: [] });
    const byId = await call(app, { callId: "b", methodId: fnv1a(VERSION), args: [] });
    assert.equal(byName.status, 200);
    assert.match(byName.headers["content-type"], /^text\/plain/);
    assert.equal(byName.body, "0.0.3");
    assert.equal(byId.status, 200);
    assert.equal(byId.body, byName.body);
    assert.equal(fnv1a("main.ConnectionService.ListConnections"), 645322174);
  });

  await check("calls without the right token or Host are refused", async () => {
    const good = { callId: "x", methodName: VERSION, args: [] };
    for (const [what, opts] of [
      ["no token", { token: undefined }],
      ["empty token", { token: "" }],
      ["wrong token", { token: app.token.replace(/.$/, (c) => (c === "0" ? "1" : "0")) }],
      ["token prefix", { token: app.token.slice(0, 10) }],
      ["foreign host", { host: `evil.example:${app.port}` }],
      ["rebinding host without port", { host: "127.0.0.1" }],
      ["other port", { host: `127.0.0.1:${app.port === 1 ? 2 : 1}` }],
    ]) {
      const r = await call(app, good, opts);
      assert.equal(r.status, 403, what);
      assert.notEqual(r.body, "0.0.3", what);
    }
    const ev = await rawRequest(
      app.port,
      `GET /corvelle/events HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nConnection: close\r\n`,
    );
    assert.equal(ev.status, 403, "event stream without token");
    const noHost = await rawRequest(
      app.port,
      `GET /corvelle/events HTTP/1.1\r\nX-Corvelle-Token: ${app.token}\r\nConnection: close\r\n`,
    );
    assert.equal(noHost.status, 403, "event stream without Host");
    await stillServing();
  });

  await check("bad requests get a clear JSON error and the server keeps serving", async () => {
    const cases = [
      ["malformed JSON", "{not json", 400, /./],
      ["not an object", "[1,2]", 400, /./],
      ["no method", { callId: "n", args: [] }, 400, /method/],
      ["args not an array", { callId: "n", methodName: VERSION, args: { a: 1 } }, 400, /array/],
      ["one argument too many", { callId: "n", methodName: VERSION, args: [1] }, 400,
        /^ostrum\.UpdateService\.CurrentVersion expects 0 arguments, got 1$/],
      ["unknown name", { callId: "n", methodName: "main.NoService.Nothing", args: [] }, 404, /unknown method/],
      ["unknown id", { callId: "n", methodId: 1, args: [] }, 404, /unknown method id 1/],
      ["negative id", { callId: "n", methodId: -5, args: [] }, 400, /./],
    ];
    for (const [what, body, status, message] of cases) {
      const r = await call(app, body);
      assert.equal(r.status, status, `${what}: ${r.body}`);
      assert.match(r.headers["content-type"], /^application\/json/, what);
      const rec = JSON.parse(r.body);
      assert.equal(typeof rec.kind, "string", what);
      assert.match(rec.message, message, what);
    }
    await stillServing();
  });

  await check("a body over the cap is refused with 413 without being read", async () => {
    const r = await rawRequest(app.port, callHead(app.port, { token: app.token, length: 64 * 1024 * 1024 }), "{");
    assert.equal(r.status, 413);
    const chunked = await rawRequest(
      app.port,
      `POST /corvelle/call HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nX-Corvelle-Token: ${app.token}\r\n` +
        `Transfer-Encoding: chunked\r\n`,
      "5\r\nhello\r\n0\r\n\r\n",
    );
    assert.ok(chunked.status >= 400 && chunked.status < 500, `chunked body: ${chunked.status}`);
    await stillServing();
  });

  await check("assets need no token and deep paths answer the index page", async () => {
    for (const p of ["/", "/servers", "/servers/12", "/settings?x=1"]) {
      const r = await rawRequest(app.port, `GET ${p} HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nConnection: close\r\n`);
      assert.equal(r.status, 200, p);
      assert.match(r.headers["content-type"], /^text\/html/, p);
      assert.match(r.body, /<script[^>]+src="\/assets\/[^"]+\.js"/, p);
    }
    const missing = await rawRequest(
      app.port,
      `GET /assets/missing-0000.js HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nConnection: close\r\n`,
    );
    assert.equal(missing.status, 404);
  });

  await check("the event stream carries the clock", async () => {
    const rec = await readEvents(app.port, app.token, (r) => r.name === "time", 5000);
    assert.match(rec.data, CLOCK);
  });

  await check("the UI loads at a deep path, shows the version and hears events", async () => {
    const profile = tempDir("corvelle-e2e-chromium-");
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
      ],
    });
    cleanups.push(() => context.close());
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(`http://127.0.0.1:${app.port}/servers#token=${app.token}`);
    await page.waitForFunction(() => document.body.innerText.includes("0.0.3"), null, { timeout: 20000 });
    const loc = await page.evaluate(() => ({ path: location.pathname, hash: location.hash }));
    assert.equal(loc.path, "/servers");
    assert.ok(!loc.hash.includes(app.token), "the token stays in the address bar");
    // The page reads events the way its runtime does: fetch with the token it kept.
    const event = await page.evaluate(async () => {
      const token = sessionStorage.getItem("corvelle.token");
      const res = await fetch("/corvelle/events", { headers: { "X-Corvelle-Token": token } });
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let buf = "";
      const deadline = Date.now() + 5000;
      while (Date.now() < deadline) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += dec.decode(value, { stream: true });
        const m = /data: (\{"name":"time".*\})\n/.exec(buf);
        if (m) {
          await reader.cancel();
          return JSON.parse(m[1]);
        }
      }
      return null;
    });
    assert.ok(event, "no time event reached the page");
    assert.match(event.data, /^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \S+$/);
    // A page of another origin cannot read the bridge: it has no token and no CORS grant.
    const foreign = await page.evaluate(async (port) => {
      try {
        const r = await fetch(`http://localhost:${port}/corvelle/call`, {
          method: "POST",
          body: JSON.stringify({ callId: "f", methodName: "ostrum.UpdateService.CurrentVersion", args: [] }),
        });
        return r.status;
      } catch {
        return "blocked";
      }
    }, app.port);
    assert.ok(foreign === "blocked" || foreign === 403, `cross-origin call answered ${foreign}`);
    assert.deepEqual(pageErrors, []);
  });

  await check("SIGTERM shuts the program down cleanly", async () => {
    app.child.kill("SIGTERM");
    const code = await new Promise((resolve) => {
      if (app.child.exitCode !== null) return resolve(app.child.exitCode);
      const t = setTimeout(() => resolve("timeout"), 20000);
      app.child.once("exit", (c) => {
        clearTimeout(t);
        resolve(c);
      });
    });
    assert.equal(code, 0, `exit ${code}; stderr:\n${app.stderr()}`);
  });
}

try {
  await main();
} catch (err) {
  console.error(err);
  results.push(["FAIL", "setup"]);
} finally {
  await cleanup();
}
const failed = results.filter(([s]) => s !== "ok");
console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length ? 1 : 0);
