// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { createServerStore, type ServerBackend } from "./serverStore";
import { startAutoReprobe } from "./reprobe";
import { lastProbeValue } from "../lib/serverSearch";
import type { Connection } from "./types";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const conn = (id: number, name = `srv-${id}`): Connection => ({
  id, name, host: `10.0.0.${id}`, port: 22, username: "root", forceIpv4: false, useTls: false, notes: "",
  tagIds: null, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-02T00:00:00Z",
});

const snap = (id: number, over: Record<string, unknown> = {}) => ({
  id: String(id), hostname: `srv-${id}`, ip: `10.0.0.${id}`, status: "online", os: "Debian GNU/Linux 12",
  osType: "debian", lastProbe: `2026-02-0${id}T10:00:00Z`, probeLogs: [{ id: `probe-${id}-1`, status: "success" }],
  ...over,
});

/** A backend whose calls are recorded; each method answers from `answers`. */
function fakeBackend(answers: Partial<Record<keyof ServerBackend, (...args: any[]) => unknown>> = {}) {
  const handlers = new Map<string, Set<(d: unknown) => void>>();
  const calls: string[] = [];
  const method = (name: keyof ServerBackend, dflt: (...a: any[]) => unknown) =>
    vi.fn(async (...args: any[]): Promise<any> => {
      calls.push(name);
      return (answers[name] ?? dflt)(...args);
    });
  const backend = {
    pruneConnectionTags: method("pruneConnectionTags", () => 0),
    listConnections: method("listConnections", () => []),
    probeConnections: method("probeConnections", () => []),
    probeConnection: method("probeConnection", (id: number) => snap(id)),
    probeSELinux: method("probeSELinux", () => ({})),
    probeUpdates: method("probeUpdates", () => [{}, null]),
    runSystemUpdate: method("runSystemUpdate", () => ""),
    getSystemUpdateStatus: method("getSystemUpdateStatus", () => ({})),
    createConnection: method("createConnection", () => conn(1)),
    updateConnection: method("updateConnection", (id: number) => conn(id)),
    deleteConnection: method("deleteConnection", () => null),
    onEvent: vi.fn((name: string, h: (d: unknown) => void) => {
      let set = handlers.get(name);
      if (!set) handlers.set(name, (set = new Set()));
      set.add(h);
      return () => set!.delete(h);
    }),
  } satisfies ServerBackend;
  const emit = (name: string, data: unknown) => handlers.get(name)?.forEach((h) => h(data));
  const count = (name: string) => calls.filter((c) => c === name).length;
  return { backend, emit, count, handlers };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("server store: loading", () => {
  it("shares one initial load among three screens", async () => {
    const probe = deferred<unknown[]>();
    const f = fakeBackend({ listConnections: () => [conn(1), conn(2)], probeConnections: () => probe.promise });
    const store = createServerStore(f.backend);
    const screens = [store.openScreen(), store.openScreen(), store.openScreen()];
    expect(screens.every((s) => s.getState().busy)).toBe(true);
    await flush();
    expect(store.getServers().map((s) => [s.id, s.lastProbe, s.isLoading, s.osType])).toEqual([
      ["1", "Loading...", true, "ubuntu"],
      ["2", "Loading...", true, "ubuntu"],
    ]);
    probe.resolve([snap(1), snap(2)]);
    await Promise.all(screens.map((s) => s.ready));
    expect(f.count("listConnections")).toBe(1);
    expect(f.count("probeConnections")).toBe(1);
    expect(f.count("pruneConnectionTags")).toBe(1);
    expect(screens.every((s) => !s.getState().busy)).toBe(true);
    expect(store.getServers().map((s) => s.status)).toEqual(["online", "online"]);
  });

  it("loads again for each screen while there are no servers", async () => {
    const f = fakeBackend();
    const store = createServerStore(f.backend);
    await store.openScreen().ready;
    await store.openScreen().ready;
    expect(f.count("listConnections")).toBe(2);
    expect(store.getServers()).toEqual([]);
  });

  it("goes on loading when pruning fails and reports a failed listing", async () => {
    const f = fakeBackend({
      pruneConnectionTags: () => Promise.reject(new Error("locked")),
      listConnections: () => Promise.reject({ message: "" }),
    });
    const store = createServerStore(f.backend);
    const s = store.openScreen();
    await s.ready;
    expect(f.count("listConnections")).toBe(1);
    expect(s.getState()).toEqual({ busy: false, lastError: "Failed to load servers" });
  });
});

describe("server store: refresh all", () => {
  async function loaded(extra: Parameters<typeof fakeBackend>[0] = {}) {
    const f = fakeBackend({ listConnections: () => [conn(1), conn(2), conn(3)], probeConnections: () => [snap(1), snap(2), snap(3)], ...extra });
    const store = createServerStore(f.backend);
    const screen = store.openScreen();
    await screen.ready;
    return { f, store, screen };
  }

  it("joins a running refresh: two presses, one listing and one probe", async () => {
    const { f, store, screen } = await loaded();
    const other = store.openScreen();
    const p1 = screen.refreshAll(true);
    const p2 = other.refreshAll(false);
    expect(screen.getState().busy).toBe(true);
    expect(other.getState().busy).toBe(false);
    const [r1, r2] = await Promise.all([p1, p2]);
    expect(r1).toBe(r2);
    expect(r1.ok).toBe(true);
    expect(f.count("listConnections")).toBe(2);
    expect(f.count("probeConnections")).toBe(2);
  });

  it("keeps existing data visible, drops deleted servers and marks the rest loading", async () => {
    const probe = deferred<unknown[]>();
    const { f, store, screen } = await loaded();
    f.backend.listConnections.mockImplementation(async () => [conn(3), conn(1), conn(4)]);
    f.backend.probeConnections.mockImplementation(() => probe.promise);
    const done = screen.refreshAll(true);
    await flush();
    expect(store.getServers().map((s) => [s.id, s.status, s.isLoading, s.lastProbe])).toEqual([
      ["3", "online", true, "2026-02-03T10:00:00Z"],
      ["1", "online", true, "2026-02-01T10:00:00Z"],
      ["4", "offline", true, "Loading..."],
    ]);
    expect(lastProbeValue(store.getServers())).toBe("2026-02-03T10:00:00Z");
    probe.resolve([snap(3), snap(1), snap(4)]);
    await done;
    expect(store.getServers().every((s) => !s.isLoading)).toBe(true);
  });

  it("starts from placeholders without keep-existing", async () => {
    const probe = deferred<unknown[]>();
    const { f, store, screen } = await loaded();
    f.backend.probeConnections.mockImplementation(() => probe.promise);
    const done = screen.refreshAll(false);
    await flush();
    expect(store.getServers().map((s) => s.lastProbe)).toEqual(["Loading...", "Loading...", "Loading..."]);
    expect(lastProbeValue(store.getServers())).toBe("Not available");
    probe.resolve([]);
    await done;
  });

  it("reports a failure with the backend's text or the fallback", async () => {
    const { f, screen } = await loaded();
    f.backend.probeConnections.mockImplementation(() => Promise.reject(new Error("database not initialized")));
    expect(await screen.refreshAll(true)).toEqual({ ok: false, error: "database not initialized" });
    f.backend.probeConnections.mockImplementation(() => Promise.reject(new Error("")));
    expect(await screen.refreshAll(true)).toEqual({ ok: false, error: "Failed to refresh servers" });
    expect(screen.getState().lastError).toBe("Failed to refresh servers");
  });
});

describe("server store: events and structural sharing", () => {
  it("applies probe:update in place, appends unknown ids and keeps unchanged entries", async () => {
    const f = fakeBackend({ listConnections: () => [conn(1), conn(2)], probeConnections: () => [snap(1), snap(2)] });
    const store = createServerStore(f.backend);
    await store.openScreen().ready;
    const before = store.getServers();
    const ids = store.getIds();
    const listener = vi.fn();
    store.subscribe(listener);

    f.emit("probe:update", snap(2, { cpu: 50, probeLogs: [{ id: "probe-2-2", status: "success" }] }));
    const after = store.getServers();
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
    expect(store.getIds()).toBe(ids);
    expect(after[1].probeLogs.map((l) => l.id)).toEqual(["probe-2-2", "probe-2-1"]);
    expect(listener).toHaveBeenCalledTimes(1);

    f.emit("probe:update", snap(2, { cpu: 50, probeLogs: [{ id: "probe-2-2", status: "success" }] }));
    expect(store.getServers()).toBe(after);
    expect(listener).toHaveBeenCalledTimes(1);

    f.emit("probe:update", snap(9));
    expect(store.getIds()).toEqual(["1", "2", "9"]);
    f.emit("probe:update", { hostname: "no id" });
    expect(store.getIds()).toEqual(["1", "2", "9"]);
  });

  it("stores valid status events and ignores those without a server id", async () => {
    const f = fakeBackend();
    const store = createServerStore(f.backend);
    store.openScreen();
    f.emit("system-update:status", { serverId: "3", state: "Running", inProgress: true, message: "Detecting operating system" });
    f.emit("system-update:status", { state: "failed" });
    expect([...store.getStatuses().keys()]).toEqual(["3"]);
    expect(store.getStatus("3")?.state).toBe("running");
  });

  it("listens to events only while a screen is open", () => {
    const f = fakeBackend();
    const store = createServerStore(f.backend);
    const a = store.openScreen();
    const b = store.openScreen();
    expect(f.handlers.get("probe:update")?.size).toBe(1);
    a.close();
    expect(f.handlers.get("probe:update")?.size).toBe(1);
    b.close();
    expect(f.handlers.get("probe:update")?.size).toBe(0);
  });
});

describe("server store: single-server operations", () => {
  async function withServers() {
    const f = fakeBackend({ listConnections: () => [conn(1), conn(2)], probeConnections: () => [snap(1), snap(2)] });
    const store = createServerStore(f.backend, () => 1_700_000_000_000);
    const screen = store.openScreen();
    await screen.ready;
    return { f, store, screen };
  }

  it("probe one marks the entry loading, then replaces it without merging logs", async () => {
    const probe = deferred<unknown>();
    const { f, store, screen } = await withServers();
    f.backend.probeConnection.mockImplementation(() => probe.promise);
    const done = screen.probeOne("2");
    expect(store.getServer("2")).toMatchObject({ isLoading: true, lastProbe: "Loading..." });
    expect(f.backend.probeConnection).toHaveBeenCalledWith(2);
    probe.resolve(snap(2, { probeLogs: [{ id: "probe-2-9", status: "success" }] }));
    const r = await done;
    expect(r.ok).toBe(true);
    expect(store.getServer("2")!.probeLogs.map((l) => l.id)).toEqual(["probe-2-9"]);
  });

  it("probe one failure turns the entry into its failed-probe form", async () => {
    const { f, store, screen } = await withServers();
    f.backend.probeConnection.mockImplementation(() => Promise.reject(new Error("dial tcp: connection refused")));
    const r = await screen.probeOne("1");
    expect(r.ok).toBe(false);
    const e = store.getServer("1")!;
    expect(e).toMatchObject({ status: "offline", lastProbe: "Failed", isLoading: false });
    expect(e.probeLogs).toEqual([{
      id: "probe-failed-1700000000000", timestamp: "2023-11-14T22:13:20.000Z", status: "failure",
      duration: 0, commands: [], summary: "dial tcp: connection refused",
    }]);
    expect(!r.ok && r.value).toBe(e);
    expect(screen.getState().lastError).toBe("dial tcp: connection refused");
  });

  it.each(["abc", "0", "-1", "", 0, Number.NaN])("rejects server id %j without calling the backend", async (id) => {
    const { f, screen } = await withServers();
    for (const r of [await screen.refreshSELinux(id), await screen.refreshUpdates(id), await screen.runSystemUpdate(id),
      await screen.refreshSystemUpdateStatus(id)]) {
      expect(r).toEqual({ ok: false, error: "Invalid server ID" });
    }
    expect(f.backend.probeSELinux).not.toHaveBeenCalled();
    expect(f.backend.getSystemUpdateStatus).not.toHaveBeenCalled();
  });

  it("refresh SELinux keeps earlier values the answer lacks", async () => {
    const { f, store, screen } = await withServers();
    f.backend.probeSELinux.mockImplementation(async () => ({ mode: "Enforcing", recentBlocks: ["avc: denied"] }));
    const r = await screen.refreshSELinux("1");
    expect(r.ok).toBe(true);
    expect(store.getServer("1")!.selinux).toEqual({ enabled: false, mode: "Enforcing", recentBlocks: ["avc: denied"] });
    f.backend.probeSELinux.mockImplementation(() => Promise.reject(new Error("")));
    expect(await screen.refreshSELinux(1)).toEqual({ ok: false, error: "Failed to refresh SELinux status" });
  });

  it("refresh updates takes the summary's values and the list", async () => {
    const { f, store, screen } = await withServers();
    f.backend.probeUpdates.mockImplementation(async () => [
      { total: 2, rebootRequired: true },
      [{ package: "openssl", type: "security", availableVersion: "3" }, { package: "vim", type: "x" }],
    ]);
    await screen.refreshUpdates("2");
    const e = store.getServer("2")!;
    expect(e.updates).toEqual({ total: 2, security: 0, rebootRequired: true });
    expect(e.availableUpdates.map((u) => `${u.package}:${u.type}`)).toEqual(["openssl:security", "vim:normal"]);
    expect(screen.getState().busy).toBe(false);
  });

  it("runs a system update and refreshes its status", async () => {
    const { f, store, screen } = await withServers();
    f.backend.runSystemUpdate.mockImplementation(async () => "done\n");
    expect(await screen.runSystemUpdate("1")).toEqual({ ok: true, value: "done\n" });
    f.backend.runSystemUpdate.mockImplementation(async () => null);
    expect(await screen.runSystemUpdate("1")).toEqual({ ok: true, value: "" });
    f.backend.getSystemUpdateStatus.mockImplementation(async () => ({ state: "idle", message: "No update in progress" }));
    const r = await screen.refreshSystemUpdateStatus("1");
    expect(r).toEqual({ ok: true, value: { serverId: "1", state: "idle", inProgress: false, message: "No update in progress" } });
    expect(store.getStatus("1")?.message).toBe("No update in progress");
    f.backend.getSystemUpdateStatus.mockImplementation(async () => ({ serverId: " " }));
    expect((await screen.refreshSystemUpdateStatus("1")).ok).toBe(true);
    f.backend.getSystemUpdateStatus.mockImplementation(async () => "garbage");
    expect(await screen.refreshSystemUpdateStatus("1")).toEqual({ ok: true, value: expect.objectContaining({ serverId: "1" }) });
  });
});

describe("server store: create, update, delete", () => {
  const form = { hostname: "web", ip: "192.0.2.7", port: 2222, username: "ops", forceIpv4: true, notes: "n", tagIds: ["t1"] };

  it("creates with the mapped input and probes the new server", async () => {
    const f = fakeBackend({ createConnection: () => conn(5, "web"), probeConnection: (id: number) => snap(id) });
    const store = createServerStore(f.backend);
    const s = store.openScreen();
    await s.ready;
    const r = await s.create(form);
    expect(f.backend.createConnection).toHaveBeenCalledWith({
      name: "web", host: "192.0.2.7", port: 2222, username: "ops", forceIpv4: true, useTls: false, notes: "n", tagIds: ["t1"],
    });
    expect(f.backend.probeConnection).toHaveBeenCalledWith(5);
    expect(r.ok && r.value.status).toBe("online");
    expect(store.getIds()).toEqual(["5"]);
  });

  it("does not list a new server twice when its probe event came first", async () => {
    const f = fakeBackend({ createConnection: () => conn(5, "web") });
    const store = createServerStore(f.backend);
    const s = store.openScreen();
    await s.ready;
    f.backend.probeConnection.mockImplementation(async (id: number) => {
      f.emit("probe:update", snap(id));
      return snap(id);
    });
    await s.create(form);
    expect(store.getIds()).toEqual(["5"]);
  });

  it("keeps a created server in its failed-probe form when the probe fails", async () => {
    const f = fakeBackend({ createConnection: () => conn(6, "web"), probeConnection: () => Promise.reject({}) });
    const store = createServerStore(f.backend);
    const s = store.openScreen();
    const r = await s.create(form);
    expect(r.ok && r.value).toMatchObject({ id: "6", hostname: "web", status: "offline", lastProbe: "Failed" });
    expect(r.ok && r.value.probeLogs[0].summary).toBe("SSH probe failed");
  });

  it.each([
    ["create", "Failed to create server"],
    ["update", "Failed to update server"],
    ["remove", "Failed to delete server"],
  ] as const)("%s failure falls back to %j", async (op, text) => {
    const f = fakeBackend({
      createConnection: () => Promise.reject(new Error("")),
      updateConnection: () => Promise.reject(new Error("")),
      deleteConnection: () => Promise.reject(new Error("")),
    });
    const s = createServerStore(f.backend).openScreen();
    await s.ready;
    const r = op === "remove" ? await s.remove("1") : await s[op]({ ...form, id: "1" });
    expect(r).toEqual({ ok: false, error: text });
    expect(s.getState()).toEqual({ busy: false, lastError: text });
  });

  it("update needs an id and replaces the entry in place", async () => {
    const f = fakeBackend({ listConnections: () => [conn(1), conn(2)], probeConnections: () => [snap(1), snap(2)] });
    const store = createServerStore(f.backend);
    const s = store.openScreen();
    await s.ready;
    expect(await s.update(form)).toEqual({ ok: false, error: "Server ID is required for update" });
    f.backend.probeConnection.mockImplementation(async () => snap(1, { hostname: "renamed" }));
    await s.update({ ...form, id: "1" });
    expect(f.backend.updateConnection).toHaveBeenCalledWith(1, expect.objectContaining({ name: "web", useTls: false }));
    expect(store.getServers().map((e) => e.hostname)).toEqual(["renamed", "srv-2"]);
  });

  it("delete removes the entry and its update status", async () => {
    const f = fakeBackend({ listConnections: () => [conn(1), conn(2)], probeConnections: () => [snap(1), snap(2)] });
    const store = createServerStore(f.backend);
    const s = store.openScreen();
    await s.ready;
    store.applyStatus({ serverId: "1", state: "completed" });
    expect((await s.remove("1")).ok).toBe(true);
    expect(f.backend.deleteConnection).toHaveBeenCalledWith(1);
    expect(store.getIds()).toEqual(["2"]);
    expect(store.getStatus("1")).toBeUndefined();
  });
});

describe("automatic re-probe", () => {
  it("ticks every interval and restarts the period when the setting changes", () => {
    vi.useFakeTimers();
    try {
      let minutes = 5;
      const listeners = new Set<() => void>();
      const tick = vi.fn();
      const stop = startAutoReprobe({
        getIntervalMinutes: () => minutes,
        subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
        tick,
      });
      vi.advanceTimersByTime(5 * 60_000 - 1);
      expect(tick).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(tick).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(4 * 60_000);
      minutes = 2;
      listeners.forEach((l) => l());
      vi.advanceTimersByTime(2 * 60_000 - 1);
      expect(tick).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(1);
      expect(tick).toHaveBeenCalledTimes(2);
      stop();
      vi.advanceTimersByTime(60 * 60_000);
      expect(tick).toHaveBeenCalledTimes(2);
      expect(listeners.size).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
