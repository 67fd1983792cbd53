// Shared pieces of the browser end-to-end tests: the real corvelle binary in
// browser mode with a throw-away home, Debian's chromium driven through
// playwright-core, and small loopback fixtures.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const requireFromFrontend = createRequire(path.join(repoRoot, "frontend", "package.json"));
export const { chromium } = requireFromFrontend("playwright-core");

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Everything started here, stopped in reverse order by `cleanup()`. */
const stoppers = [];
export function onCleanup(fn) {
  stoppers.push(fn);
}
export async function cleanup() {
  while (stoppers.length) {
    try {
      await stoppers.pop()();
    } catch (err) {
      console.error("cleanup:", err);
    }
  }
}

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  onCleanup(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function waitForExit(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(true);
    const t = setTimeout(() => resolve(false), ms);
    child.once("exit", () => {
      clearTimeout(t);
      resolve(true);
    });
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  if (!(await waitForExit(child, 5000))) {
    child.kill("SIGKILL");
    await waitForExit(child, 2000);
  }
}

/**
 * Starts the binary in browser mode on a free loopback port, with HOME and
 * XDG_CONFIG_HOME in a fresh temp dir unless given. Resolves to its UI address.
 */
export async function startCorvelle(binary, { home, env = {} } = {}) {
  home ??= tempDir("corvelle-e2e-home-");
  const config = path.join(home, ".config");
  fs.mkdirSync(config, { recursive: true });
  const child = spawn(binary, [], {
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: home,
      XDG_CONFIG_HOME: config,
      CORVELLE_LISTEN: "127.0.0.1:0",
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  onCleanup(() => stopChild(child));
  let stderr = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no UI address within 15 s; stderr:\n${stderr}`)), 15000);
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      stderr += chunk;
      const m = /Corvelle UI: (http:\/\/127\.0\.0\.1:\d+\/#token=\S+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`corvelle exited (${code}) before serving; stderr:\n${stderr}`));
    });
  });
  return { url, origin: new URL(url).origin, home, child, stderr: () => stderr };
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CORVELLE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    // playwright gives the browser a fresh profile directory of its own.
    args: CHROMIUM_ARGS,
  });
  onCleanup(() => browser.close());
  return browser;
}

/** Calls a bound method from inside the page, as the UI would. */
export function bridgeCall(page, method, ...args) {
  return page.evaluate(
    async ([method, args]) => {
      const res = await fetch("/corvelle/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Corvelle-Token": sessionStorage.getItem("corvelle.token") },
        body: JSON.stringify({ callId: "e2e", [typeof method === "number" ? "methodId" : "methodName"]: method, args }),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method}: HTTP ${res.status}: ${text}`);
      return (res.headers.get("Content-Type") ?? "").startsWith("text/plain") ? text : JSON.parse(text || "null");
    },
    [method, args],
  );
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

/** A loopback HTTP server answering /api/<product>.json from `products`. */
export async function startLifecycleFixture(products) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const m = /^\/api\/([^/]+)\.json$/.exec(req.url ?? "");
    if (m && Object.prototype.hasOwnProperty.call(products, m[1])) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(products[m[1]]));
    } else {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end('{"error":"not found"}');
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  onCleanup(() => new Promise((resolve) => server.close(() => resolve())));
  return { baseUrl: `http://127.0.0.1:${server.address().port}`, requests };
}

/**
 * A private sshd on 127.0.0.1 that lets the current (root) user in with a key
 * written to `clientHome/.ssh/id_ed25519`. Returns null when this machine
 * cannot run one (no sshd binary, not root).
 */
export async function startSshd(clientHome) {
  if (!fs.existsSync("/usr/sbin/sshd") || process.getuid?.() !== 0) return null;
  const dir = tempDir("corvelle-e2e-sshd-");
  const sshDir = path.join(clientHome, ".ssh");
  fs.mkdirSync(sshDir, { recursive: true, mode: 0o700 });
  const key = path.join(sshDir, "id_ed25519");
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", key]);
  fs.copyFileSync(`${key}.pub`, path.join(dir, "authorized_keys"));
  const hostKey = path.join(dir, "host_ed25519");
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", hostKey]);
  const port = await freePort();
  const config = path.join(dir, "sshd_config");
  fs.writeFileSync(
    config,
    [
      `ListenAddress 127.0.0.1:${port}`,
      `HostKey ${hostKey}`,
      `PidFile ${path.join(dir, "sshd.pid")}`,
      `AuthorizedKeysFile ${path.join(dir, "authorized_keys")}`,
      "UsePAM no",
      "PermitRootLogin prohibit-password",
      "PasswordAuthentication no",
      "KbdInteractiveAuthentication no",
      "StrictModes no",
      "MaxStartups 50",
      "LogLevel ERROR",
      "",
    ].join("\n"),
  );
  fs.mkdirSync("/run/sshd", { recursive: true });
  const child = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", config], { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (c) => (stderr += c));
  onCleanup(() => stopChild(child));
  // Ready once the port accepts connections.
  const deadline = Date.now() + 10000;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => {
        s.destroy();
        resolve(true);
      });
      s.on("error", () => resolve(false));
    });
    if (ok) break;
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`sshd did not start: ${stderr}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return { port, user: os.userInfo().username };
}

/** Polls `fn` until it returns a truthy value or `ms` elapse. */
export async function eventually(fn, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : last}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** A tiny check collector: every failure is reported and the run fails at the end. */
export function checks() {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  return {
    async run(name, fn) {
      try {
        const r = await fn();
        if (r === "skip") {
          skipped++;
          console.log(`SKIP ${name}`);
        } else {
          passed++;
          console.log(`ok   ${name}`);
        }
      } catch (err) {
        failed++;
        console.log(`FAIL ${name}\n     ${String(err?.stack ?? err).split("\n").join("\n     ")}`);
      }
    },
    summary() {
      console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
      return failed === 0;
    },
  };
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}
