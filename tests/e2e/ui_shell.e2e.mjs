// End to end: the real binary in browser mode, a private sshd as the probed
// server, a loopback lifecycle service, and Debian's chromium as the user.
//   node ui_shell.e2e.mjs <corvelle binary> [screenshot dir]
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import {
  assert,
  bridgeCall,
  checks,
  cleanup,
  eventually,
  freePort,
  launchBrowser,
  startCorvelle,
  startLifecycleFixture,
  startSshd,
  tempDir,
} from "./lib.mjs";

const binary = process.argv[2];
const shots = path.resolve(process.argv[3] ?? "e2e-screenshots");
if (!binary) {
  console.error("usage: node ui_shell.e2e.mjs <corvelle binary> [screenshot dir]");
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

// Method ids the checks use directly (FNV-1a of the qualified names).
function fnv1a(text) {
  let h = 2166136261;
  for (const b of Buffer.from(text, "utf8")) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h >>> 0;
}
const CREATE_CONNECTION = fnv1a("main.ConnectionService.CreateConnection");
const LIFECYCLE = fnv1a("main.OsLifecycleService.GetOsLifecycleData");

// Debian 12 (this machine) is end-of-life here even though it is the newest
// cycle: eol=true wins over being the latest.
const LIFECYCLE_PRODUCTS = {
  debian: [
    { cycle: "12", eol: true, releaseDate: "2023-06-10", latestReleaseDate: "2025-09-06" },
    { cycle: "11", eol: "2024-08-14", releaseDate: "2021-08-14" },
  ],
  ubuntu: [{ cycle: "24.04", eol: "2029-05-31", releaseDate: "2024-04-25" }],
  archlinux: [{ cycle: "rolling", eol: false }],
  rhel: [],
  fedora: [{ cycle: "42", eol: false, releaseDate: "2025-04-15" }],
};

const t = checks();
let exitCode = 0;
try {
  const home = tempDir("corvelle-e2e-home-");
  const lifecycle = await startLifecycleFixture(LIFECYCLE_PRODUCTS);
  const sshd = await startSshd(home);
  const app = await startCorvelle(binary, { home, env: { CORVELLE_LIFECYCLE_BASE_URL: lifecycle.baseUrl } });
  const version = execFileSync(binary, ["--version"], { encoding: "utf8" }).trim();

  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));

  // The backend refreshes its lifecycle cache at start-up; if it reached the
  // fixture, badges come through the real service. Otherwise this build has
  // no run-time override of the service address, and the UI's lifecycle call
  // is answered in the browser with the same fixture data.
  const realLifecycle = await eventually(() => lifecycle.requests.length > 0, 3000, "lifecycle fixture").catch(() => false);
  if (!realLifecycle) {
    console.log("note: backend did not contact the loopback lifecycle service; answering its call in the browser");
    await page.route("**/corvelle/call", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.methodId !== LIFECYCLE) return route.continue();
      const products = ["ubuntu", "debian", "rhel", "archlinux", "fedora"].map((product) => ({
        product,
        fetchedAt: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
        entries: LIFECYCLE_PRODUCTS[product],
      }));
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(products) });
    });
  }

  const lastProbeHistory = () => page.evaluate(() => window.__lastProbeHistory ?? []);
  await page.addInitScript(() => {
    // Records every value the "Last probe:" read-out shows, however briefly.
    window.__lastProbeHistory = [];
    const seen = () => {
      const el = document.querySelector('[data-testid="last-probe-value"]');
      const v = el?.textContent ?? null;
      const h = window.__lastProbeHistory;
      if (v !== null && h[h.length - 1] !== v) h.push(v);
    };
    new MutationObserver(seen).observe(document, { subtree: true, childList: true, characterData: true });
  });

  await page.goto(app.url);
  await page.waitForSelector("text=Fleet Overview");

  await t.run("opens on / with the frame, the version and no servers", async () => {
    assert(new URL(page.url()).pathname === "/", `path is ${page.url()}`);
    assert(!page.url().includes("token="), "token left in the address bar");
    await page.waitForSelector(`[data-testid="app-version"]:text-is("Version ${version}")`, { timeout: 5000 });
    await page.waitForSelector('[data-testid="last-probe-value"]:text-is("No servers")', { timeout: 5000 });
    assert((await page.locator('nav a[aria-current="page"]').innerText()).trim() === "Fleet Overview", "nav highlight");
  });

  await t.run("sidebar navigates and highlights one entry per screen", async () => {
    const screens = [
      ["Servers", "/servers", "Servers"],
      ["Groups", "/groups", "Groups"],
      ["Tags", "/tags", "Tags"],
      ["Settings", "/settings", "Settings"],
      ["Fleet Overview", "/", "Fleet Overview"],
    ];
    for (const [entry, pathname, heading] of screens) {
      await page.click(`nav a:has-text("${entry}")`);
      await page.waitForFunction((p) => location.pathname === p, pathname);
      await page.waitForSelector(`h1:text-is("${heading}")`);
      const active = await page.locator('nav a[aria-current="page"]').allInnerTexts();
      assert(active.length === 1 && active[0].trim() === entry, `highlighted ${JSON.stringify(active)} on ${pathname}`);
      await page.screenshot({ path: path.join(shots, `screen-${pathname === "/" ? "overview" : pathname.slice(1)}.png`) });
    }
  });

  await t.run("content scrolls back to the top on a route change", async () => {
    await page.setViewportSize({ width: 1440, height: 300 });
    await page.click('nav a:has-text("Settings")');
    await page.waitForSelector('h1:text-is("Settings")');
    const scrolled = await page.evaluate(() => {
      const main = document.querySelector('[data-testid="content"]');
      main.scrollTop = main.scrollHeight;
      return main.scrollTop;
    });
    assert(scrolled > 0, "settings screen did not scroll at 300 px height");
    await page.click('nav a:has-text("Tags")');
    await page.waitForSelector('h1:text-is("Tags")');
    const top = await page.evaluate(() => document.querySelector('[data-testid="content"]').scrollTop);
    assert(top === 0, `content scrollTop ${top} after navigation`);
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  await t.run("the probe interval is normalised and persists across a reload", async () => {
    await page.click('nav a:has-text("Settings")');
    const field = page.locator("#probe-interval");
    assert((await field.inputValue()) === "5", "default interval");
    await field.fill("30");
    await eventually(async () => (await field.inputValue()) === "30", 2000, "field shows 30");
    const stored = await page.evaluate(() => localStorage.getItem("corvelle.settings"));
    assert(stored === '{"probeIntervalMinutes":30}', `stored ${stored}`);
    await page.reload();
    await page.waitForSelector("#probe-interval");
    assert((await page.locator("#probe-interval").inputValue()) === "30", "interval after reload");
    await page.locator("#probe-interval").fill("2000");
    await eventually(async () => (await page.locator("#probe-interval").inputValue()) === "1440", 2000, "clamped to 1440");
    await page.locator("#probe-interval").fill("");
    await eventually(async () => (await page.locator("#probe-interval").inputValue()) === "1", 2000, "cleared field stores 1");
    await page.locator("#probe-interval").fill("30");
    assert((await page.locator('[data-testid="settings-version"]').innerText()).trim() === version, "About version");
    await page.screenshot({ path: path.join(shots, "screen-settings-30.png") });
  });

  const probed = sshd !== null;
  if (!probed) console.log("note: no private sshd here (needs root and /usr/sbin/sshd); probed-server checks skipped");

  const offlineName = "e2e/beta %41";
  await t.run("saved servers load, probe, and move the last-probe read-out to a time", async () => {
    if (!probed) return "skip";
    const refused = await freePort();
    const input = (name, port) => ({
      name, host: "127.0.0.1", port, username: sshd.user, forceIpv4: false, useTls: false, notes: "", tagIds: [],
    });
    await bridgeCall(page, CREATE_CONNECTION, input("e2e-alpha", sshd.port));
    await bridgeCall(page, CREATE_CONNECTION, input(offlineName, refused));
    await page.goto(app.origin + "/");
    await page.waitForSelector('[data-testid="server-card"]');
    await eventually(
      async () => /ago|just now/.test(await page.locator('[data-testid="last-probe-value"]').innerText()),
      60000,
      "a relative last-probe time",
    );
    const history = await lastProbeHistory();
    const na = history.indexOf("Not available");
    assert(na >= 0, `read-out never showed "Not available": ${JSON.stringify(history)}`);
    assert(history.slice(na + 1).some((v) => /ago|just now/.test(v)), `no time after "Not available": ${JSON.stringify(history)}`);
    const tooltip = await page.locator('[data-testid="last-probe"]').getAttribute("title");
    assert(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(tooltip ?? ""), `tooltip ${tooltip}`);
    await eventually(
      async () => (await page.locator('[data-server-id] [data-tone="online"], [data-server-id] [data-tone="warning"]').count()) === 1,
      60000,
      "alpha probed",
    );
    await page.screenshot({ path: path.join(shots, "screen-overview-probed.png") });
  });

  await t.run("a lifecycle badge shows for the probed Debian server", async () => {
    if (!probed) return "skip";
    const card = page.locator('[data-testid="server-card"]', { hasText: "e2e-alpha" });
    await card.locator('[data-testid="lifecycle-badge"]').waitFor({ timeout: 15000 });
    const badge = card.locator('[data-testid="lifecycle-badge"]');
    assert((await badge.innerText()).trim() === "EOL", `badge ${await badge.innerText()}`);
    assert((await badge.getAttribute("title")) === "OS release is end-of-life", "badge tooltip");
    const offline = page.locator('[data-testid="server-card"]', { hasText: offlineName });
    assert((await offline.locator('[data-testid="lifecycle-badge"]').count()) === 0, "offline server has a badge");
  });

  await t.run("header search finds a probed server and opens it", async () => {
    if (!probed) return "skip";
    const search = page.locator('input[aria-label="Search servers"]');
    await search.fill("   ");
    assert((await page.locator('[role="listbox"]').count()) === 0, "blank search opened the list");
    await search.fill("debian");
    await page.waitForSelector('[role="listbox"] [role="option"]');
    const options = await page.locator('[role="option"]').allInnerTexts();
    assert(options.length === 1 && options[0].includes("e2e-alpha") && options[0].includes("127.0.0.1 • Debian"), `options ${JSON.stringify(options)}`);
    await page.keyboard.press("Escape");
    assert((await page.locator('[role="listbox"]').count()) === 0, "Escape left the list open");
    await search.fill("nothing-matches-this");
    await page.waitForSelector('[role="listbox"]:has-text("No matching servers")');
    await page.mouse.click(700, 500);
    assert((await page.locator('[role="listbox"]').count()) === 0, "outside click left the list open");
    await search.fill("alpha");
    await page.screenshot({ path: path.join(shots, "search-results.png") });
    await page.click('[role="option"]:has-text("e2e-alpha")');
    await page.waitForFunction(() => location.pathname === "/server/e2e-alpha");
    await page.waitForSelector('h1:text-is("e2e-alpha")');
    assert((await search.inputValue()) === "", "search text not cleared");
    assert((await page.locator('nav a[aria-current="page"]').count()) === 0, "a nav entry is highlighted on the detail screen");
    await page.screenshot({ path: path.join(shots, "screen-server-detail.png") });
  });

  await t.run("a display name with / and %41 opens the right server, also after a reload", async () => {
    if (!probed) return "skip";
    const search = page.locator('input[aria-label="Search servers"]');
    await search.fill("beta");
    await page.click(`[role="option"]:has-text("${offlineName}")`);
    await page.waitForFunction(() => location.pathname === "/server/e2e%2Fbeta%20%2541");
    await page.waitForSelector(`h1:text-is("${offlineName}")`);
    await page.reload();
    await page.waitForSelector(`h1:text-is("${offlineName}")`, { timeout: 30000 });
  });

  await t.run("the servers screen lists the probed servers with their badge", async () => {
    if (!probed) return "skip";
    await page.click('nav a:has-text("Servers")');
    // The reload above started a fresh load; wait for alpha's probe to land again.
    const rows = await eventually(async () => {
      const r = await page.locator('[data-testid="server-row"]').allInnerTexts();
      return r.length === 2 && r[0].includes("e2e-alpha") && r[0].includes("EOL") && r;
    }, 60000, "both rows with alpha's badge");
    assert(rows[1].includes(offlineName) && !rows[1].includes("EOL"), `rows ${JSON.stringify(rows)}`);
    await page.screenshot({ path: path.join(shots, "screen-servers-probed.png") });
  });

  await t.run("the page logged no errors", async () => {
    const unexpected = consoleErrors.filter((e) => !/Error loading OS lifecycle data/.test(e));
    assert(unexpected.length === 0, `console errors: ${JSON.stringify(unexpected)}`);
  });
} catch (err) {
  console.error("e2e setup failed:", err);
  exitCode = 1;
} finally {
  await cleanup();
}
if (!t.summary()) exitCode = 1;
process.exit(exitCode);
