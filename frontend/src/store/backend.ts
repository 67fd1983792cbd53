// The store's backend, reached through the call bridge.
import { call, on } from "../runtime/bridge";
import { Methods } from "../runtime/methods";
import type { ServerBackend } from "./serverStore";
import type { Connection } from "./types";

export const bridgeBackend: ServerBackend = {
  pruneConnectionTags: () => call(Methods.PruneConnectionTags),
  listConnections: () => call<Connection[] | null>(Methods.ListConnections),
  probeConnections: () => call<unknown[] | null>(Methods.ProbeConnections),
  probeConnection: (id) => call(Methods.ProbeConnection, id),
  probeSELinux: (id) => call(Methods.ProbeSELinux, id),
  probeUpdates: (id) => call(Methods.ProbeUpdates, id),
  runSystemUpdate: (id) => call(Methods.RunSystemUpdate, id),
  getSystemUpdateStatus: (id) => call(Methods.GetSystemUpdateStatus, id),
  createConnection: (input) => call<Connection>(Methods.CreateConnection, input),
  updateConnection: (id, input) => call<Connection>(Methods.UpdateConnection, id, input),
  deleteConnection: (id) => call(Methods.DeleteConnection, id),
  onEvent: (name, handler) => on(name, handler),
};
