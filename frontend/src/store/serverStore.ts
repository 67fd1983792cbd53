// The UI's one list of servers, kept in step with probe results and events.
// A plain module with subscriptions so it can be driven without React; screens
// read it through useSyncExternalStore. Entries that did not change keep their
// object identity, so memoised rows skip re-rendering when another server's
// probe lands.
import {
  deepEqual,
  failedProbeForm,
  mergeProbeLogs,
  normalizeAvailableUpdate,
  normalizeSnapshot,
  normalizeUpdateStatus,
  placeholderFromConnection,
} from "./normalize";
import type { Connection, ConnectionInput, ServerEntry, ServerFormValues, SystemUpdateStatus } from "./types";

export interface ServerBackend {
  pruneConnectionTags(): Promise<unknown>;
  listConnections(): Promise<Connection[] | null>;
  probeConnections(): Promise<unknown[] | null>;
  probeConnection(id: number): Promise<unknown>;
  probeSELinux(id: number): Promise<unknown>;
  probeUpdates(id: number): Promise<unknown>;
  runSystemUpdate(id: number): Promise<unknown>;
  getSystemUpdateStatus(id: number): Promise<unknown>;
  createConnection(input: ConnectionInput): Promise<Connection>;
  updateConnection(id: number, input: ConnectionInput): Promise<Connection>;
  deleteConnection(id: number): Promise<unknown>;
  /** Subscribes to a backend event; returns the unsubscribe function. */
  onEvent(name: string, handler: (data: unknown) => void): () => void;
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string; value?: T };

export interface ScreenState {
  busy: boolean;
  lastError: string;
}

/** One screen's use of the store: its own busy flag and last error. */
export interface ScreenSession {
  getState(): ScreenState;
  subscribe(listener: () => void): () => void;
  /** Settles when the initial load this screen started or joined has ended. */
  readonly ready: Promise<void>;
  refreshAll(keepExisting: boolean): Promise<Outcome<readonly ServerEntry[]>>;
  probeOne(id: string): Promise<Outcome<ServerEntry>>;
  refreshSELinux(id: string | number): Promise<Outcome<ServerEntry | undefined>>;
  refreshUpdates(id: string | number): Promise<Outcome<ServerEntry | undefined>>;
  runSystemUpdate(id: string | number): Promise<Outcome<string>>;
  refreshSystemUpdateStatus(id: string | number): Promise<Outcome<SystemUpdateStatus>>;
  create(values: ServerFormValues): Promise<Outcome<ServerEntry>>;
  update(values: ServerFormValues): Promise<Outcome<ServerEntry>>;
  remove(id: string): Promise<Outcome<void>>;
  close(): void;
}

export interface ServerStore {
  getServers(): readonly ServerEntry[];
  /** The ids in list order; a new array only when membership or order changes. */
  getIds(): readonly string[];
  getServer(id: string): ServerEntry | undefined;
  getStatuses(): ReadonlyMap<string, SystemUpdateStatus>;
  getStatus(id: string): SystemUpdateStatus | undefined;
  subscribe(listener: () => void): () => void;
  applySnapshot(raw: unknown): void;
  applyStatus(raw: unknown, fallbackId?: string | number): SystemUpdateStatus | null;
  openScreen(): ScreenSession;
}

export function errorText(err: unknown, fallback: string): string {
  if (typeof err === "string") return err.trim() ? err : fallback;
  if (err && typeof err === "object" && "message" in err) {
    const m = (err as { message: unknown }).message;
    if (typeof m === "string" && m.trim() !== "") return m;
  }
  return fallback;
}

export function toConnectionInput(v: ServerFormValues): ConnectionInput {
  return {
    name: v.hostname,
    host: v.ip,
    port: v.port,
    username: v.username,
    forceIpv4: v.forceIpv4,
    useTls: false,
    notes: v.notes,
    tagIds: v.tagIds,
  };
}

/** A server id as the backend takes it, or null when it is not one. */
export function serverIdNumber(id: string | number): number | null {
  const n = typeof id === "number" ? id : id.trim() === "" ? NaN : Number(id);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function createServerStore(backend: ServerBackend, clock: () => number = Date.now): ServerStore {
  let servers: readonly ServerEntry[] = [];
  let ids: readonly string[] = [];
  let index = new Map<string, number>();
  let statuses: ReadonlyMap<string, SystemUpdateStatus> = new Map();
  const listeners = new Set<() => void>();
  let initialLoad: Promise<string> | null = null;
  let refreshRunning: Promise<Outcome<readonly ServerEntry[]>> | null = null;
  let openSessions = 0;
  let unsubscribeEvents: (() => void) | null = null;

  function publish() {
    for (const l of [...listeners]) l();
  }

  function setServers(next: ServerEntry[]) {
    servers = next;
    const nextIds = next.map((s) => s.id);
    if (nextIds.length !== ids.length || nextIds.some((id, i) => id !== ids[i])) {
      ids = nextIds;
      index = new Map(nextIds.map((id, i) => [id, i]));
    }
    publish();
  }

  /** Replaces (or appends) one entry, keeping the old object if nothing changed. */
  function putEntry(entry: ServerEntry): ServerEntry {
    const at = index.get(entry.id);
    if (at === undefined) {
      setServers([...servers, entry]);
      return entry;
    }
    const old = servers[at];
    if (deepEqual(old, entry)) return old;
    const next = servers.slice();
    next[at] = entry;
    setServers(next);
    return entry;
  }

  function applySnapshot(raw: unknown) {
    const entry = normalizeSnapshot(raw);
    if (!entry) return;
    const at = index.get(entry.id);
    if (at !== undefined) entry.probeLogs = mergeProbeLogs(entry.probeLogs, servers[at].probeLogs);
    putEntry(entry);
  }

  function applyStatus(raw: unknown, fallbackId?: string | number): SystemUpdateStatus | null {
    const status = normalizeUpdateStatus(raw, fallbackId);
    if (!status) return null;
    const old = statuses.get(status.serverId);
    if (old && deepEqual(old, status)) return old;
    const next = new Map(statuses);
    next.set(status.serverId, status);
    statuses = next;
    publish();
    return status;
  }

  function applyAll(result: unknown) {
    if (Array.isArray(result)) for (const snap of result) applySnapshot(snap);
  }

  function ensureEvents() {
    if (unsubscribeEvents) return;
    const offProbe = backend.onEvent("probe:update", (data) => applySnapshot(data));
    const offStatus = backend.onEvent("system-update:status", (data) => void applyStatus(data));
    unsubscribeEvents = () => {
      offProbe();
      offStatus();
    };
  }

  async function prune() {
    try {
      await backend.pruneConnectionTags();
    } catch {
      // Best effort: stale tag ids only cost a grey chip.
    }
  }

  /** Resolves to the failure text, or "" when the load went through. */
  function runInitialLoad(): Promise<string> {
    const run = (async () => {
      try {
        await prune();
        const conns = (await backend.listConnections()) ?? [];
        setServers(conns.map((c) => placeholderFromConnection(c, true)));
        applyAll(await backend.probeConnections());
        return "";
      } catch (err) {
        return errorText(err, "Failed to load servers");
      }
    })();
    initialLoad = run.finally(() => {
      initialLoad = null;
    });
    return initialLoad;
  }

  function runRefreshAll(session: Session, keepExisting: boolean): Promise<Outcome<readonly ServerEntry[]>> {
    const run = (async (): Promise<Outcome<readonly ServerEntry[]>> => {
      session.setError("");
      try {
        await prune();
        const conns = (await backend.listConnections()) ?? [];
        const keep = keepExisting && servers.length > 0;
        setServers(
          conns.map((c) => {
            const existing = keep ? servers[index.get(String(c.id)) ?? -1] : undefined;
            return existing ? { ...existing, isLoading: true } : placeholderFromConnection(c, true);
          }),
        );
        applyAll(await backend.probeConnections());
        return { ok: true, value: servers };
      } catch (err) {
        const error = errorText(err, "Failed to refresh servers");
        session.setError(error);
        return { ok: false, error };
      }
    })();
    refreshRunning = run.finally(() => {
      refreshRunning = null;
    });
    return refreshRunning;
  }

  class Session implements ScreenSession {
    private state: ScreenState = { busy: false, lastError: "" };
    private running = 0;
    private readonly own = new Set<() => void>();
    private closed = false;
    readonly ready: Promise<void>;

    constructor() {
      openSessions++;
      ensureEvents();
      const load = initialLoad ?? (servers.length === 0 ? runInitialLoad() : null);
      this.ready = load
        ? this.track(load).then((error) => {
            if (error) this.setError(error);
          })
        : Promise.resolve();
    }

    getState = () => this.state;

    subscribe = (listener: () => void) => {
      this.own.add(listener);
      return () => this.own.delete(listener);
    };

    private patch(p: Partial<ScreenState>) {
      const next = { ...this.state, ...p };
      if (next.busy === this.state.busy && next.lastError === this.state.lastError) return;
      this.state = next;
      for (const l of [...this.own]) l();
    }

    setError(lastError: string) {
      this.patch({ lastError });
    }

    /** Busy while `work` runs; overlapping operations keep it on until the last ends. */
    async track<T>(work: Promise<T>): Promise<T> {
      this.running++;
      this.patch({ busy: true });
      try {
        return await work;
      } finally {
        this.running--;
        if (this.running === 0) this.patch({ busy: false });
      }
    }

    refreshAll(keepExisting: boolean) {
      if (refreshRunning) return refreshRunning;
      return this.track(runRefreshAll(this, keepExisting));
    }

    probeOne(id: string): Promise<Outcome<ServerEntry>> {
      return this.track(
        (async (): Promise<Outcome<ServerEntry>> => {
          this.setError("");
          const at = index.get(id);
          if (at !== undefined) putEntry({ ...servers[at], isLoading: true, lastProbe: "Loading..." });
          try {
            const entry = normalizeSnapshot(await backend.probeConnection(Number(id)));
            if (!entry) throw new Error("");
            return { ok: true, value: putEntry(entry) };
          } catch (err) {
            const error = errorText(err, "Failed to refresh server");
            this.setError(error);
            const cur = index.get(id);
            if (cur === undefined) return { ok: false, error };
            return { ok: false, error, value: putEntry(failedProbeForm(servers[cur], error, clock())) };
          }
        })(),
      );
    }

    async refreshSELinux(id: string | number): Promise<Outcome<ServerEntry | undefined>> {
      const n = serverIdNumber(id);
      if (n === null) return { ok: false, error: "Invalid server ID" };
      try {
        const r = (await backend.probeSELinux(n)) as Record<string, unknown> | null;
        const res = r && typeof r === "object" ? r : {};
        const at = index.get(String(n));
        if (at === undefined) return { ok: true, value: undefined };
        const prev = servers[at].selinux;
        const selinux = {
          enabled: typeof res.enabled === "boolean" ? res.enabled : (prev?.enabled ?? false),
          mode: (typeof res.mode === "string" ? res.mode : (prev?.mode ?? "unknown")) as ServerEntry["selinux"]["mode"],
          recentBlocks: Array.isArray(res.recentBlocks)
            ? res.recentBlocks.filter((x): x is string => typeof x === "string")
            : [],
        };
        return { ok: true, value: putEntry({ ...servers[at], selinux }) };
      } catch (err) {
        return { ok: false, error: errorText(err, "Failed to refresh SELinux status") };
      }
    }

    async refreshUpdates(id: string | number): Promise<Outcome<ServerEntry | undefined>> {
      const n = serverIdNumber(id);
      if (n === null) return { ok: false, error: "Invalid server ID" };
      try {
        const pair = await backend.probeUpdates(n);
        const [summaryRaw, listRaw] = Array.isArray(pair) ? pair : [undefined, undefined];
        const summary = summaryRaw && typeof summaryRaw === "object" ? (summaryRaw as Record<string, unknown>) : {};
        const at = index.get(String(n));
        if (at === undefined) return { ok: true, value: undefined };
        const cur = servers[at];
        const updates = {
          total: typeof summary.total === "number" ? summary.total : cur.updates.total,
          security: typeof summary.security === "number" ? summary.security : cur.updates.security,
          rebootRequired:
            typeof summary.rebootRequired === "boolean" ? summary.rebootRequired : cur.updates.rebootRequired,
        };
        const availableUpdates = Array.isArray(listRaw) ? listRaw.map(normalizeAvailableUpdate) : [];
        return { ok: true, value: putEntry({ ...cur, updates, availableUpdates }) };
      } catch (err) {
        return { ok: false, error: errorText(err, "Failed to refresh updates") };
      }
    }

    async runSystemUpdate(id: string | number): Promise<Outcome<string>> {
      const n = serverIdNumber(id);
      if (n === null) return { ok: false, error: "Invalid server ID" };
      try {
        const out = await backend.runSystemUpdate(n);
        return { ok: true, value: typeof out === "string" ? out : "" };
      } catch (err) {
        return { ok: false, error: errorText(err, "Failed to apply system updates") };
      }
    }

    async refreshSystemUpdateStatus(id: string | number): Promise<Outcome<SystemUpdateStatus>> {
      const n = serverIdNumber(id);
      if (n === null) return { ok: false, error: "Invalid server ID" };
      try {
        const status = applyStatus(await backend.getSystemUpdateStatus(n), n);
        return status ? { ok: true, value: status } : { ok: false, error: "Invalid status response" };
      } catch (err) {
        return { ok: false, error: errorText(err, "Failed to refresh update status") };
      }
    }

    /** Probes a just-saved connection; a failed probe yields the failed-probe form. */
    private async probeSaved(conn: Connection): Promise<ServerEntry> {
      const placeholder = placeholderFromConnection(conn, false);
      try {
        const entry = normalizeSnapshot(await backend.probeConnection(Number(conn.id)));
        if (!entry) throw new Error("");
        return entry;
      } catch (err) {
        return failedProbeForm(placeholder, errorText(err, "SSH probe failed"), clock());
      }
    }

    create(values: ServerFormValues): Promise<Outcome<ServerEntry>> {
      return this.track(
        (async (): Promise<Outcome<ServerEntry>> => {
          this.setError("");
          let conn: Connection;
          try {
            conn = await backend.createConnection(toConnectionInput(values));
          } catch (err) {
            const error = errorText(err, "Failed to create server");
            this.setError(error);
            return { ok: false, error };
          }
          // The probe's event may already have added the entry; never list it twice.
          return { ok: true, value: putEntry(await this.probeSaved(conn)) };
        })(),
      );
    }

    update(values: ServerFormValues): Promise<Outcome<ServerEntry>> {
      return this.track(
        (async (): Promise<Outcome<ServerEntry>> => {
          this.setError("");
          const n = values.id === undefined ? null : serverIdNumber(values.id);
          if (n === null) {
            const error = "Server ID is required for update";
            this.setError(error);
            return { ok: false, error };
          }
          let conn: Connection;
          try {
            conn = await backend.updateConnection(n, toConnectionInput(values));
          } catch (err) {
            const error = errorText(err, "Failed to update server");
            this.setError(error);
            return { ok: false, error };
          }
          return { ok: true, value: putEntry(await this.probeSaved(conn)) };
        })(),
      );
    }

    remove(id: string): Promise<Outcome<void>> {
      return this.track(
        (async (): Promise<Outcome<void>> => {
          this.setError("");
          try {
            await backend.deleteConnection(Number(id));
          } catch (err) {
            const error = errorText(err, "Failed to delete server");
            this.setError(error);
            return { ok: false, error };
          }
          if (index.has(id)) setServers(servers.filter((s) => s.id !== id));
          if (statuses.has(id)) {
            const next = new Map(statuses);
            next.delete(id);
            statuses = next;
            publish();
          }
          return { ok: true, value: undefined };
        })(),
      );
    }

    close() {
      if (this.closed) return;
      this.closed = true;
      this.own.clear();
      openSessions--;
      if (openSessions === 0 && unsubscribeEvents) {
        unsubscribeEvents();
        unsubscribeEvents = null;
      }
    }
  }

  return {
    getServers: () => servers,
    getIds: () => ids,
    getServer: (id) => {
      const at = index.get(id);
      return at === undefined ? undefined : servers[at];
    },
    getStatuses: () => statuses,
    getStatus: (id) => statuses.get(id),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    applySnapshot,
    applyStatus,
    openScreen: () => new Session(),
  };
}
