// UI store bench: 1,000 synthetic servers through the real store and server
// cards in headless Chromium; time per "probe:update" and JS heap afterwards.
//   node bench/ui/store_bench.mjs [servers]
// Prints figures only.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, "../../frontend");
const req = createRequire(path.join(frontend, "package.json"));
const n = Number(process.argv[2] ?? 1000);

const { build } = await import(pathToFileURL(req.resolve("vite")).href);
const react = (await import(pathToFileURL(req.resolve("@vitejs/plugin-react")).href)).default;
const tailwind = (await import(pathToFileURL(req.resolve("@tailwindcss/vite")).href)).default;
const { chromium } = req("playwright-core");

const out = fs.mkdtempSync(path.join(os.tmpdir(), "corvelle-ui-bench-"));
try {
  await build({
    root: here,
    configFile: false,
    logLevel: "warn",
    plugins: [react(), tailwind()],
    resolve: {
      alias: [{ find: /^(react|react-dom|react-router|lucide-react)(\/.*)?$/, replacement: path.join(frontend, "node_modules/$1$2") }],
    },
    build: { outDir: out, emptyOutDir: true },
  });

  const server = http.createServer((q, res) => {
    const rel = decodeURIComponent(new URL(q.url, "http://x").pathname);
    const file = path.join(out, rel === "/" ? "index.html" : rel);
    if (!file.startsWith(out) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const type = file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : "text/html";
    res.writeHead(200, { "Content-Type": type }).end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const browser = await chromium.launch({
    executablePath: process.env.CORVELLE_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    page.on("pageerror", (e) => console.error("page error:", e));
    page.on("console", (m) => m.type() === "error" && !/404/.test(m.text()) && console.error("page console:", m.text()));
    await page.goto(`http://127.0.0.1:${server.address().port}/?n=${n}`, { waitUntil: "commit" });
    await page.waitForFunction(() => window.__bench !== undefined, null, { timeout: 600000 });
    const r = await page.evaluate(() => window.__bench);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    const heap = await cdp.send("Runtime.getHeapUsage");
    const f = (x) => x.toFixed(3);
    console.log(`servers                 ${r.servers} (${r.cards} cards rendered)`);
    console.log(`initial load + render   ${r.loadMs.toFixed(1)} ms`);
    console.log(`probe:update (commit)   mean ${f(r.eventMeanMs)} ms  p50 ${f(r.eventP50Ms)}  p95 ${f(r.eventP95Ms)}  max ${f(r.eventMaxMs)}`);
    console.log(`probe:update (+layout)  mean ${f(r.layoutMeanMs)} ms  p50 ${f(r.layoutP50Ms)}  p95 ${f(r.layoutP95Ms)}  max ${f(r.layoutMaxMs)}`);
    console.log(`target ratio            ${f(r.eventMeanMs / 4)} of the 4 ms aim (commit), ${f(r.layoutMeanMs / 4)} (with layout)`);
    console.log(`JS heap after GC        ${(heap.usedSize / 1048576).toFixed(1)} MiB used of ${(heap.totalSize / 1048576).toFixed(1)} MiB`);
  } finally {
    await browser.close();
    server.close();
  }
} finally {
  fs.rmSync(out, { recursive: true, force: true });
}
