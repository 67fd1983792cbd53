// Method ids are a pure function of the qualified names (FNV-1a, 32 bit), so the
// UI computes them instead of carrying a generated table that could drift.

const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;

export function fnv1a(text: string): number {
  let hash = FNV_OFFSET;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, FNV_PRIME) >>> 0;
  }
  return hash >>> 0;
}

const UPDATE_SERVICE = "ostrum.UpdateService";

// How each method is addressed: by id (a number) or by name (a string), as the
// backend's call surface lists it.
export const Methods = {
  ListConnections: fnv1a("main.ConnectionService.ListConnections"),
  CreateConnection: fnv1a("main.ConnectionService.CreateConnection"),
  UpdateConnection: fnv1a("main.ConnectionService.UpdateConnection"),
  DeleteConnection: fnv1a("main.ConnectionService.DeleteConnection"),
  ListSSHKeys: "main.ConnectionService.ListSSHKeys",
  OpenSSHTerminal: "main.ConnectionService.OpenSSHTerminal",
  ListTags: fnv1a("main.TagService.ListTags"),
  CreateTag: fnv1a("main.TagService.CreateTag"),
  UpdateTag: fnv1a("main.TagService.UpdateTag"),
  DeleteTag: fnv1a("main.TagService.DeleteTag"),
  PruneConnectionTags: fnv1a("main.TagService.PruneConnectionTags"),
  ListGroups: fnv1a("main.GroupService.ListGroups"),
  CreateGroup: fnv1a("main.GroupService.CreateGroup"),
  UpdateGroup: fnv1a("main.GroupService.UpdateGroup"),
  DeleteGroup: fnv1a("main.GroupService.DeleteGroup"),
  MoveGroup: fnv1a("main.GroupService.MoveGroup"),
  GetOsLifecycleData: fnv1a("main.OsLifecycleService.GetOsLifecycleData"),
  ProbeConnections: fnv1a("main.ProbeService.ProbeConnections"),
  ProbeConnection: fnv1a("main.ProbeService.ProbeConnection"),
  ProbeUpdates: "main.ProbeService.ProbeUpdates",
  ProbeSELinux: "main.ProbeService.ProbeSELinux",
  RunSystemUpdate: "main.ProbeService.RunSystemUpdate",
  GetSystemUpdateStatus: "main.ProbeService.GetSystemUpdateStatus",
  CurrentVersion: fnv1a(`${UPDATE_SERVICE}.CurrentVersion`),
  Restart: fnv1a(`${UPDATE_SERVICE}.Restart`),
} as const;

export type MethodKey = keyof typeof Methods;
