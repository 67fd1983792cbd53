// Latest / outdated / end-of-life status of a server's OS release, from the
// release cycles the lifecycle service reports per product.
import type { OsLifecycleEntry, OsLifecycleProduct } from "../store/types";

export type LifecycleStatus = "latest" | "outdated" | "eol" | "unknown";
export type LifecycleData = ReadonlyMap<string, readonly OsLifecycleEntry[]>;

export const LIFECYCLE_PRODUCTS = ["ubuntu", "debian", "rhel", "archlinux", "fedora"] as const;

const PRODUCT_BY_OS_TYPE: Record<string, string> = {
  ubuntu: "ubuntu",
  debian: "debian",
  rhel: "rhel",
  arch: "archlinux",
  fedora: "fedora",
};

export function productFor(osType: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(PRODUCT_BY_OS_TYPE, osType) ? PRODUCT_BY_OS_TYPE[osType] : undefined;
}

export function toLifecycleData(products: unknown): LifecycleData {
  const map = new Map<string, OsLifecycleEntry[]>();
  if (!Array.isArray(products)) return map;
  for (const p of products as OsLifecycleProduct[]) {
    if (!p || typeof p.product !== "string") continue;
    map.set(p.product, Array.isArray(p.entries) ? p.entries : []);
  }
  return map;
}

function dateOf(text: unknown): number | null {
  if (typeof text !== "string" || text === "") return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

function leadingNumber(text: string): number | null {
  const n = Number.parseFloat(text);
  return Number.isNaN(n) ? null : n;
}

/** The product's newest cycle: by release date, else by cycle number, else the first listed. */
export function latestCycle(entries: readonly OsLifecycleEntry[]): string | undefined {
  let best: { cycle: string; date: number } | undefined;
  for (const e of entries) {
    const date = dateOf(e.latestReleaseDate) ?? dateOf(e.releaseDate);
    if (date === null) continue;
    if (!best || date > best.date) best = { cycle: String(e.cycle), date };
  }
  if (best) return best.cycle;
  let byNumber: { cycle: string; n: number } | undefined;
  for (const e of entries) {
    const n = leadingNumber(String(e.cycle));
    if (n === null) continue;
    if (!byNumber || n > byNumber.n) byNumber = { cycle: String(e.cycle), n };
  }
  // Neither dates nor numbers decide (an Arch "rolling" cycle alone): the
  // service lists the newest cycle first, so that one is the latest.
  return byNumber?.cycle ?? (entries.length > 0 ? String(entries[0].cycle) : undefined);
}

/** The release cycle a server runs, read from its OS type and OS name. */
export function serverCycle(osType: string, os: string): string | undefined {
  if (osType === "arch") return "rolling";
  const m = osType === "ubuntu" ? /\d+\.\d+/.exec(os) : /\d+/.exec(os);
  return m ? m[0] : undefined;
}

function isEol(eol: unknown, now: number): boolean {
  if (eol === true) return true;
  if (typeof eol !== "string") return false;
  const t = dateOf(eol);
  return t !== null && t <= now;
}

export function lifecycleStatus(
  server: { osType: string; os: string },
  data: LifecycleData,
  now: number = Date.now(),
): LifecycleStatus {
  const product = productFor(server.osType);
  const cycles = product ? data.get(product) : undefined;
  const cycle = serverCycle(server.osType, server.os);
  if (!cycles || cycles.length === 0 || cycle === undefined) return "unknown";
  const match = cycles.find((c) => String(c.cycle) === cycle);
  if (match && isEol(match.eol, now)) return "eol";
  const latest = latestCycle(cycles);
  if (!match || latest === undefined) return "unknown";
  return cycle === latest ? "latest" : "outdated";
}
