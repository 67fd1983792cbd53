// The application version: "dev" until the backend answers, then fixed.
import { call } from "../runtime/bridge";
import { Methods } from "../runtime/methods";

export interface VersionStore {
  get(): string;
  load(): Promise<string>;
  subscribe(listener: () => void): () => void;
}

export function createVersionStore(fetchVersion: () => Promise<unknown>): VersionStore {
  let version = "dev";
  let loading: Promise<string> | null = null;
  const listeners = new Set<() => void>();
  return {
    get: () => version,
    load() {
      // Concurrent and later requests share the one call.
      loading ??= fetchVersion().then(
        (v) => (typeof v === "string" ? v.trim() : "") || "dev",
        (err) => {
          console.error("Failed to load app version from backend:", err);
          return "dev";
        },
      ).then((v) => {
        version = v;
        for (const l of [...listeners]) l();
        return v;
      });
      return loading;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const versionStore = createVersionStore(() => call<string>(Methods.CurrentVersion));
