// @vitest-environment node
import { describe, expect, it } from "vitest";
import { lastProbeValue, searchServers, serverPath } from "./serverSearch";
import { placeholderFromConnection } from "../store/normalize";
import type { ServerEntry } from "../store/types";

function server(id: number, over: Partial<ServerEntry> = {}): ServerEntry {
  return {
    ...placeholderFromConnection({ id, name: `srv-${id}`, host: `10.0.0.${id}`, port: 22, username: "root", forceIpv4: false, useTls: false, notes: "", tagIds: [] }, false),
    ...over,
  };
}

const tags = [
  { id: "t1", name: "Production", color: "#ff0000" },
  { id: "t2", name: "Staging", color: "#00ff00" },
];

describe("header search", () => {
  const servers = [
    server(1, { hostname: "Web-Alpha", os: "Ubuntu 22.04" }),
    server(2, { hostname: "db", os: "Debian GNU/Linux 12", tagIds: ["t1"] }),
    server(3, { hostname: "cache", ip: "192.168.1.50", os: "Rocky Linux", tagIds: ["gone"] }),
  ];

  it.each([
    ["  alpha  ", ["Web-Alpha"]],
    ["DEBIAN", ["db"]],
    ["production", ["db"]],
    ["192.168", ["cache"]],
    ["staging", []],
    ["gone", []],
    ["   ", []],
    ["", []],
  ])("%j finds %j", (q, names) => {
    expect(searchServers(servers, q, tags).map((s) => s.hostname)).toEqual(names);
  });

  it("compares the ip as typed, without lower-casing", () => {
    const s = [server(4, { ip: "Host.EXAMPLE" })];
    expect(searchServers(s, "host.example", [])).toEqual([]);
    expect(searchServers(s, "EXAMPLE", [])).toEqual([]);
    expect(searchServers([server(5, { ip: "host.example" })], "HOST", [])).toHaveLength(1);
  });

  it("lists at most eight matches in store order", () => {
    const many = Array.from({ length: 9 }, (_, i) => server(i + 1, { hostname: `node-${i + 1}` }));
    expect(searchServers(many, "node", []).map((s) => s.hostname)).toEqual(
      many.slice(0, 8).map((s) => s.hostname),
    );
  });

  it("encodes the display name as one path segment", () => {
    expect(serverPath("web/01 %x")).toBe("/server/web%2F01%20%25x");
  });
});

describe("last probe read-out", () => {
  it.each<[string, string[], string]>([
    ["no servers", [], "No servers"],
    ["only placeholders", ["Loading...", "Never", "Failed", "Unknown", ""], "Not available"],
    ["greatest in string order", ["2026-01-02T10:00:00Z", "Loading...", "2026-01-03T09:00:00Z", "2026-01-01T23:00:00Z"], "2026-01-03T09:00:00Z"],
  ])("%s", (_name, probes, expected) => {
    expect(lastProbeValue(probes.map((p, i) => server(i + 1, { lastProbe: p })))).toBe(expected);
  });
});
