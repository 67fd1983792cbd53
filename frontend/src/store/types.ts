// Records as the UI keeps them after normalisation; names follow the backend's
// JSON keys.

export interface UpdatesSummary {
  total: number;
  security: number;
  rebootRequired: boolean;
}

export interface AvailableUpdate {
  package: string;
  currentVersion: string;
  availableVersion: string;
  type: "security" | "normal";
  isKernel: boolean;
}

export interface SELinuxInfo {
  enabled: boolean;
  mode: "enforcing" | "permissive" | "disabled" | "unknown";
  recentBlocks: string[];
}

export type WebServerKind = "nginx" | "apache" | "both" | "none" | "unknown";

export interface Website {
  name: string;
  webServer: WebServerKind;
}

export interface Container {
  id: string;
  name: string;
  image: string;
  status: string;
  ports: string;
}

export interface VirtualMachine {
  name: string;
  state: "running" | "shut off" | "paused";
  vcpus: number;
  memory: string;
  autostart: boolean;
}

export interface DiskMount {
  path: string;
  device: string;
  type: string;
  size: string;
  used: string;
  available: string;
  usage: number;
}

export interface ProcessUsage {
  pid: number;
  name: string;
  cpu: number;
  memory: number;
}

export interface ChangeRecord {
  type: "updates" | "service" | "disk";
  description: string;
  severity: "info" | "warning" | "critical";
  timestamp: string;
}

export interface ProbeCommand {
  command: string;
  duration: number;
  exitCode: number;
  output?: string;
}

export interface ProbeLog {
  id: string;
  timestamp: string;
  status: "success" | "partial" | "failure";
  duration: number;
  commands: ProbeCommand[];
  summary: string;
}

export interface ServerEntry {
  id: string;
  hostname: string;
  ip: string;
  port: number;
  username: string;
  forceIpv4: boolean;
  notes: string;
  status: string;
  os: string;
  osType: string;
  uptime: string;
  cpu: number;
  memory: number;
  updates: UpdatesSummary;
  availableUpdates: AvailableUpdate[];
  services: string[];
  failedServices: number;
  failedServiceNames: string[];
  failedServiceLogs: Record<string, string>;
  selinux: SELinuxInfo;
  webServer: WebServerKind;
  websites: Website[];
  containers: Container[];
  vms: number;
  virtualMachines: VirtualMachine[];
  diskMounts: DiskMount[];
  topCpuProcesses: ProcessUsage[];
  topMemoryProcesses: ProcessUsage[];
  tagIds: string[];
  lastProbe: string;
  changes: ChangeRecord[];
  probeLogs: ProbeLog[];
  isLoading: boolean;
}

export type UpdateState = "idle" | "queued" | "running" | "completed" | "failed";

export interface SystemUpdateStatus {
  serverId: string;
  state: UpdateState;
  inProgress: boolean;
  message: string;
  command?: string;
  startedAt?: string;
  updatedAt?: string;
  finishedAt?: string;
  lastOutput?: string;
}

/** A saved connection as the backend lists it. */
export interface Connection {
  id: number;
  name: string;
  host: string;
  port: number;
  username: string;
  forceIpv4: boolean;
  useTls: boolean;
  notes: string;
  tagIds: string[] | null;
  createdAt?: string;
  updatedAt?: string;
}

export interface ConnectionInput {
  name: string;
  host: string;
  port: number;
  username: string;
  forceIpv4: boolean;
  useTls: boolean;
  notes: string;
  tagIds: string[];
}

/** Values of the server dialog. */
export interface ServerFormValues {
  id?: string;
  hostname: string;
  ip: string;
  port: number;
  username: string;
  forceIpv4: boolean;
  notes: string;
  tagIds: string[];
}

export interface Tag {
  id: string;
  name: string;
  color: string;
}

export interface OsLifecycleEntry {
  cycle: string;
  eol?: unknown;
  releaseDate?: string;
  latestReleaseDate?: string;
}

export interface OsLifecycleProduct {
  product: string;
  fetchedAt?: string;
  entries: OsLifecycleEntry[] | null;
}
