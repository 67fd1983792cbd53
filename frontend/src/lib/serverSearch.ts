// Header search and "Last probe:" read-outs, computed from the store's list.
import type { ServerEntry, Tag } from "../store/types";

export const MAX_SEARCH_RESULTS = 8;

export function searchServers(
  servers: readonly ServerEntry[],
  text: string,
  tags: readonly Tag[],
): ServerEntry[] {
  const q = text.trim().toLowerCase();
  if (q === "") return [];
  const tagNames = new Map(tags.map((t) => [t.id, t.name.toLowerCase()]));
  const out: ServerEntry[] = [];
  for (const s of servers) {
    const hit =
      s.hostname.toLowerCase().includes(q) ||
      s.ip.includes(q) ||
      s.os.toLowerCase().includes(q) ||
      s.tagIds.some((id) => tagNames.get(id)?.includes(q) ?? false);
    if (hit) {
      out.push(s);
      if (out.length === MAX_SEARCH_RESULTS) break;
    }
  }
  return out;
}

/** The route of a server's detail screen; the name is one encoded path segment. */
export function serverPath(displayName: string): string {
  return "/server/" + encodeURIComponent(displayName);
}

/**
 * The display name in a detail path, decoded exactly once. The router's own
 * parameter decoding would turn a name holding "%2F" into one holding "/".
 */
export function serverNameFromPath(pathname: string): string {
  const segment = pathname.replace(/^\/server\//, "").replace(/\/$/, "");
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

const NOT_A_TIME = new Set(["", "Never", "Unknown", "Failed", "Loading..."]);

export function lastProbeValue(servers: readonly ServerEntry[]): string {
  if (servers.length === 0) return "No servers";
  let best: string | undefined;
  for (const s of servers) {
    if (NOT_A_TIME.has(s.lastProbe)) continue;
    if (best === undefined || s.lastProbe > best) best = s.lastProbe;
  }
  return best ?? "Not available";
}

export type StatusTone = "loading" | "online" | "warning" | "offline" | "unknown";

export function statusTone(s: Pick<ServerEntry, "status" | "isLoading">): StatusTone {
  if (s.isLoading) return "loading";
  if (s.status === "online" || s.status === "warning" || s.status === "offline") return s.status;
  return "unknown";
}
