// Turns backend records into the shapes screens rely on: every list present,
// enums folded to known values, junk rows dropped. Snapshots may come from
// older or partially failed probes, so nothing here trusts the payload's shape.
import type {
  AvailableUpdate,
  ChangeRecord,
  Connection,
  Container,
  DiskMount,
  ProbeCommand,
  ProbeLog,
  ProcessUsage,
  SELinuxInfo,
  ServerEntry,
  SystemUpdateStatus,
  UpdatesSummary,
  UpdateState,
  VirtualMachine,
  WebServerKind,
  Website,
} from "./types";

type Rec = Record<string, unknown>;

function rec(v: unknown): Rec {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : {};
}

function str(v: unknown, fallback = ""): string {
  return typeof v === "string" && v !== "" ? v : fallback;
}

function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) && v !== 0 ? v : fallback;
}

function list<T>(v: unknown, item: (x: unknown) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (const x of v) {
    const y = item(x);
    if (y !== null) out.push(y);
  }
  return out;
}

function oneOf<T extends string>(v: unknown, allowed: readonly T[], fallback: T): T {
  return typeof v === "string" && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

const stringItem = (x: unknown) => (typeof x === "string" ? x : null);

const WEB_SERVERS = ["nginx", "apache", "both", "none"] as const;
function webServer(v: unknown): WebServerKind {
  return oneOf<WebServerKind>(v, WEB_SERVERS, "unknown");
}

export function normalizeUpdates(v: unknown): UpdatesSummary {
  const r = rec(v);
  return { total: num(r.total), security: num(r.security), rebootRequired: r.rebootRequired === true };
}

export function normalizeAvailableUpdate(v: unknown): AvailableUpdate {
  const r = rec(v);
  return {
    package: str(r.package),
    currentVersion: str(r.currentVersion),
    availableVersion: str(r.availableVersion),
    type: r.type === "security" ? "security" : "normal",
    isKernel: r.isKernel === true,
  };
}

const SELINUX_MODES = ["enforcing", "permissive", "disabled"] as const;
function normalizeSELinux(v: unknown): SELinuxInfo {
  const r = rec(v);
  const lowered = typeof r.mode === "string" ? r.mode.toLowerCase() : "";
  const mode = oneOf(lowered, SELINUX_MODES, "unknown" as SELinuxInfo["mode"]);
  const enabled = typeof r.enabled === "boolean" ? r.enabled : mode === "enforcing" || mode === "permissive";
  return { enabled, mode, recentBlocks: list(r.recentBlocks, stringItem) };
}

function normalizeWebsite(v: unknown): Website | null {
  const r = rec(v);
  const name = typeof r.name === "string" ? r.name.trim() || "Unknown" : "Unknown";
  if (name === "Unknown") return null;
  return { name, webServer: webServer(r.webServer) };
}

function normalizeContainer(v: unknown): Container | null {
  const r = rec(v);
  const t = (x: unknown) => (typeof x === "string" ? x.trim() : "");
  const c: Container = {
    id: t(r.id),
    name: t(r.name) || "Unknown",
    image: t(r.image) || "Unknown",
    status: t(r.status) || "Unknown",
    ports: t(r.ports),
  };
  return c.name === "Unknown" && c.image === "Unknown" ? null : c;
}

const VM_STATES = ["running", "shut off", "paused"] as const;
function normalizeVM(v: unknown): VirtualMachine {
  const r = rec(v);
  return {
    name: str(r.name),
    state: oneOf(r.state, VM_STATES, "shut off"),
    vcpus: num(r.vcpus),
    memory: str(r.memory),
    autostart: r.autostart === true,
  };
}

function normalizeDisk(v: unknown): DiskMount {
  const r = rec(v);
  return {
    path: str(r.path),
    device: str(r.device),
    type: str(r.type),
    size: str(r.size),
    used: str(r.used),
    available: str(r.available),
    usage: num(r.usage),
  };
}

function normalizeProcess(v: unknown): ProcessUsage {
  const r = rec(v);
  return { pid: num(r.pid), name: str(r.name, "Unknown"), cpu: num(r.cpu), memory: num(r.memory) };
}

function normalizeChange(v: unknown): ChangeRecord {
  const r = rec(v);
  return {
    type: oneOf(r.type, ["updates", "service", "disk"] as const, "updates"),
    description: str(r.description),
    severity: oneOf(r.severity, ["info", "warning", "critical"] as const, "info"),
    timestamp: str(r.timestamp),
  };
}

function normalizeCommand(v: unknown): ProbeCommand {
  const r = rec(v);
  const c: ProbeCommand = { command: str(r.command), duration: num(r.duration), exitCode: num(r.exitCode) };
  if (typeof r.output === "string" && r.output !== "") c.output = r.output;
  return c;
}

function normalizeLog(v: unknown): ProbeLog {
  const r = rec(v);
  return {
    id: str(r.id),
    timestamp: str(r.timestamp),
    status: oneOf(r.status, ["success", "partial", "failure"] as const, "failure"),
    duration: num(r.duration),
    commands: list(r.commands, normalizeCommand),
    summary: str(r.summary),
  };
}

function stringMap(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(rec(v))) if (typeof x === "string") out[k] = x;
  return out;
}

function idText(v: unknown): string {
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return typeof v === "string" ? v.trim() : "";
}

/** Normalises a snapshot; a snapshot without an id gives null. */
export function normalizeSnapshot(raw: unknown): ServerEntry | null {
  const r = rec(raw);
  const id = idText(r.id);
  if (id === "") return null;
  return {
    id,
    hostname: str(r.hostname),
    ip: str(r.ip),
    port: num(r.port, 22),
    username: str(r.username),
    forceIpv4: r.forceIpv4 === true,
    notes: str(r.notes),
    status: str(r.status, "offline"),
    os: str(r.os, "Unknown"),
    osType: str(r.osType, "debian"),
    uptime: str(r.uptime, "Unknown"),
    cpu: num(r.cpu),
    memory: num(r.memory),
    updates: normalizeUpdates(r.updates),
    availableUpdates: list(r.availableUpdates, normalizeAvailableUpdate),
    services: list(r.services, stringItem),
    failedServices: num(r.failedServices),
    failedServiceNames: list(r.failedServiceNames, stringItem),
    failedServiceLogs: stringMap(r.failedServiceLogs),
    selinux: normalizeSELinux(r.selinux),
    webServer: webServer(r.webServer),
    websites: list(r.websites, normalizeWebsite),
    containers: list(r.containers, normalizeContainer),
    vms: num(r.vms),
    virtualMachines: list(r.virtualMachines, normalizeVM),
    diskMounts: list(r.diskMounts, normalizeDisk),
    topCpuProcesses: list(r.topCpuProcesses, normalizeProcess),
    topMemoryProcesses: list(r.topMemoryProcesses, normalizeProcess),
    tagIds: list(r.tagIds, stringItem),
    lastProbe: str(r.lastProbe, "Never"),
    changes: list(r.changes, normalizeChange),
    probeLogs: list(r.probeLogs, normalizeLog),
    isLoading: false,
  };
}

/**
 * New logs first, then the older ones not superseded; logs without an id are
 * dropped and the first log with a given id wins. An empty new list keeps the
 * old history (a snapshot without logs says nothing about past probes).
 */
export function mergeProbeLogs(next: ProbeLog[], prev: ProbeLog[]): ProbeLog[] {
  if (next.length === 0) return prev;
  const seen = new Set<string>();
  const out: ProbeLog[] = [];
  for (const log of [...next, ...prev]) {
    if (!log.id || seen.has(log.id)) continue;
    seen.add(log.id);
    out.push(log);
  }
  return out;
}

const UPDATE_STATES: readonly UpdateState[] = ["queued", "running", "completed", "failed"];

/** Normalises a system-update status; null when it names no server. */
export function normalizeUpdateStatus(raw: unknown, fallbackId?: string | number): SystemUpdateStatus | null {
  const r = rec(raw);
  const asId = (v: unknown) => (v === undefined || v === null ? "" : String(v).trim());
  const serverId = asId(r.serverId) || asId(fallbackId);
  if (serverId === "") return null;
  const lowered = typeof r.state === "string" ? r.state.toLowerCase() : "idle";
  const status: SystemUpdateStatus = {
    serverId,
    state: UPDATE_STATES.includes(lowered as UpdateState) ? (lowered as UpdateState) : "idle",
    inProgress: r.inProgress === true,
    message: typeof r.message === "string" ? r.message : "",
  };
  for (const key of ["command", "startedAt", "updatedAt", "finishedAt", "lastOutput"] as const) {
    const v = r[key];
    if (v !== undefined && v !== null && String(v) !== "") status[key] = String(v);
  }
  return status;
}

/** An entry standing in for a saved connection until its probe result arrives. */
export function placeholderFromConnection(c: Connection, loading: boolean): ServerEntry {
  return {
    id: String(c.id),
    hostname: c.name ?? "",
    ip: c.host ?? "",
    port: c.port ?? 0,
    username: c.username ?? "",
    forceIpv4: c.forceIpv4 === true,
    notes: c.notes ?? "",
    status: "offline",
    os: "Unknown",
    osType: "ubuntu",
    uptime: "Unknown",
    cpu: 0,
    memory: 0,
    updates: { total: 0, security: 0, rebootRequired: false },
    availableUpdates: [],
    services: [],
    failedServices: 0,
    failedServiceNames: [],
    failedServiceLogs: {},
    selinux: { enabled: false, mode: "unknown", recentBlocks: [] },
    webServer: "unknown",
    websites: [],
    containers: [],
    vms: 0,
    virtualMachines: [],
    diskMounts: [],
    topCpuProcesses: [],
    topMemoryProcesses: [],
    tagIds: Array.isArray(c.tagIds) ? [...c.tagIds] : [],
    lastProbe: loading ? "Loading..." : c.updatedAt || c.createdAt || "Never",
    changes: [],
    probeLogs: [],
    isLoading: loading,
  };
}

/** The entry as it reads after its probe failed with `message`. */
export function failedProbeForm(entry: ServerEntry, message: string, nowMs = Date.now()): ServerEntry {
  return {
    ...entry,
    status: "offline",
    lastProbe: "Failed",
    isLoading: false,
    probeLogs: [
      {
        id: `probe-failed-${nowMs}`,
        timestamp: new Date(nowMs).toISOString(),
        status: "failure",
        duration: 0,
        commands: [],
        summary: message,
      },
    ],
  };
}

/** Structural equality for JSON-like values; lets the store keep old objects. */
export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!deepEqual(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a as Rec);
  const kb = Object.keys(b as Rec);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!deepEqual((a as Rec)[k], (b as Rec)[k])) return false;
  }
  return true;
}
