// @vitest-environment node
import { describe, expect, it } from "vitest";
import { mergeProbeLogs, normalizeSnapshot, normalizeUpdateStatus } from "./normalize";
import type { ProbeLog } from "./types";

describe("snapshot normalisation", () => {
  it("fills defaults for a bare snapshot", () => {
    const e = normalizeSnapshot({ id: 7 })!;
    expect(e).toMatchObject({
      id: "7",
      port: 22,
      status: "offline",
      os: "Unknown",
      osType: "debian",
      uptime: "Unknown",
      cpu: 0,
      memory: 0,
      failedServices: 0,
      vms: 0,
      updates: { total: 0, security: 0, rebootRequired: false },
      lastProbe: "Never",
      failedServiceLogs: {},
      webServer: "unknown",
      selinux: { enabled: false, mode: "unknown", recentBlocks: [] },
      isLoading: false,
    });
    for (const key of ["services", "failedServiceNames", "websites", "containers", "virtualMachines", "diskMounts",
      "topCpuProcesses", "topMemoryProcesses", "tagIds", "changes", "probeLogs", "availableUpdates"] as const) {
      expect(e[key]).toEqual([]);
    }
  });

  it.each([[undefined], [""], ["   "], [null]])("ignores a snapshot with id %j", (id) => {
    expect(normalizeSnapshot({ id, hostname: "x" })).toBeNull();
  });

  it("keeps null lists from the backend as empty lists", () => {
    const e = normalizeSnapshot({ id: "1", failedServiceNames: null, websites: null, failedServiceLogs: null, selinux: null })!;
    expect(e.failedServiceNames).toEqual([]);
    expect(e.websites).toEqual([]);
    expect(e.failedServiceLogs).toEqual({});
  });

  it.each([
    ["update type", { availableUpdates: [{ type: "security" }, { type: "bugfix" }] }, (e: any) => e.availableUpdates.map((u: any) => u.type), ["security", "normal"]],
    ["vm state", { virtualMachines: [{ state: "running" }, { state: "paused" }, { state: "shut off" }, { state: "crashed" }] }, (e: any) => e.virtualMachines.map((v: any) => v.state), ["running", "paused", "shut off", "shut off"]],
    ["change type and severity", { changes: [{ type: "disk", severity: "critical" }, { type: "kernel", severity: "fatal" }] }, (e: any) => e.changes.map((c: any) => `${c.type}/${c.severity}`), ["disk/critical", "updates/info"]],
    ["probe log status", { probeLogs: [{ id: "a", status: "partial" }, { id: "b", status: "ok" }] }, (e: any) => e.probeLogs.map((l: any) => l.status), ["partial", "failure"]],
    ["web server", { webServer: "caddy", websites: [{ name: "a.example", webServer: "both" }, { name: "b.example", webServer: "lighttpd" }] }, (e: any) => [e.webServer, ...e.websites.map((w: any) => w.webServer)], ["unknown", "both", "unknown"]],
    ["websites: trimmed, unknown names dropped", { websites: [{ name: "  site.example  ", webServer: "nginx" }, { name: "   " }, { name: "Unknown" }, {}] }, (e: any) => e.websites.map((w: any) => w.name), ["site.example"]],
    ["containers: empty name and image dropped", { containers: [{ id: " c1 ", name: "", image: "", status: "Up" }, { id: "c2", name: "  ", image: "nginx:1", status: "", ports: " 80/tcp " }] }, (e: any) => e.containers, [{ id: "c2", name: "Unknown", image: "nginx:1", status: "Unknown", ports: "80/tcp" }]],
    ["container with a name but no image stays", { containers: [{ id: "", name: "db", image: " ", status: "Up 1 hour", ports: "" }] }, (e: any) => e.containers, [{ id: "", name: "db", image: "Unknown", status: "Up 1 hour", ports: "" }]],
    ["disk device and process name", { diskMounts: [{ path: "/" }], topCpuProcesses: [{ pid: 1, name: "" }] }, (e: any) => [e.diskMounts[0].device, e.topCpuProcesses[0].name], ["", "Unknown"]],
    ["port 0", { port: 0 }, (e: any) => e.port, 22],
    ["empty os type", { osType: "" }, (e: any) => e.osType, "debian"],
  ])("folds %s", (_name, payload, pick, expected) => {
    expect(pick(normalizeSnapshot({ id: "1", ...payload }))).toEqual(expected);
  });

  it.each([
    [{ mode: "Enforcing" }, { enabled: true, mode: "enforcing" }],
    [{ mode: "PERMISSIVE" }, { enabled: true, mode: "permissive" }],
    [{ mode: "Disabled" }, { enabled: false, mode: "disabled" }],
    [{ mode: "désactivé" }, { enabled: false, mode: "unknown" }],
    [{ mode: "enforcing", enabled: false }, { enabled: false, mode: "enforcing" }],
    [{ mode: "disabled", enabled: true }, { enabled: true, mode: "disabled" }],
  ])("reads SELinux %j as %j", (selinux, expected) => {
    expect(normalizeSnapshot({ id: "1", selinux })!.selinux).toEqual({ ...expected, recentBlocks: [] });
  });
});

describe("probe log merge", () => {
  const log = (id: string, summary = id): ProbeLog => ({ id, timestamp: "", status: "success", duration: 0, commands: [], summary });

  it("keeps the old history when the new list is empty", () => {
    const old = [log("a")];
    expect(mergeProbeLogs([], old)).toBe(old);
  });

  it("puts new logs first and drops superseded and id-less ones", () => {
    const merged = mergeProbeLogs([log("c"), log("b", "new b")], [log("b", "old b"), log(""), log("a")]);
    expect(merged.map((l) => `${l.id}:${l.summary}`)).toEqual(["c:c", "b:new b", "a:a"]);
  });

  it("keeps the first of duplicate ids", () => {
    expect(mergeProbeLogs([log("x", "1"), log("x", "2")], []).map((l) => l.summary)).toEqual(["1"]);
  });
});

describe("system-update status normalisation", () => {
  it.each([
    [{ serverId: "4", state: "Running", inProgress: true, message: "Applying" }, undefined, { serverId: "4", state: "running", inProgress: true, message: "Applying" }],
    [{ serverId: "4", state: "paused" }, undefined, { serverId: "4", state: "idle", inProgress: false, message: "" }],
    [{ state: "COMPLETED", message: 3 }, 9, { serverId: "9", state: "completed", inProgress: false, message: "" }],
    [{ serverId: " 5 ", inProgress: "yes", command: "", startedAt: "2026-01-01T00:00:00Z", lastOutput: null }, undefined, { serverId: "5", state: "idle", inProgress: false, message: "", startedAt: "2026-01-01T00:00:00Z" }],
  ])("normalises %j", (payload, fallback, expected) => {
    expect(normalizeUpdateStatus(payload, fallback)).toEqual(expected);
  });

  it.each([[{ state: "running" }], [{ serverId: "  " }], [null]])("drops %j without a server id", (payload) => {
    expect(normalizeUpdateStatus(payload)).toBeNull();
  });
});
