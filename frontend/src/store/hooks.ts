// React bindings for the server store. Components subscribe to the narrowest
// slice they show, so a probe result re-renders only the rows of that server.
import { useEffect, useState, useSyncExternalStore } from "react";
import { serverStore } from "./index";
import type { ScreenSession, ScreenState, ServerStore } from "./serverStore";
import type { ServerEntry, SystemUpdateStatus } from "./types";

const IDLE: ScreenState = { busy: false, lastError: "" };
const noSubscribe = () => () => {};
const idle = () => IDLE;

export function useServers(store: ServerStore = serverStore): readonly ServerEntry[] {
  return useSyncExternalStore(store.subscribe, store.getServers);
}

export function useServerIds(store: ServerStore = serverStore): readonly string[] {
  return useSyncExternalStore(store.subscribe, store.getIds);
}

export function useServer(id: string, store: ServerStore = serverStore): ServerEntry | undefined {
  return useSyncExternalStore(store.subscribe, () => store.getServer(id));
}

export function useUpdateStatus(id: string, store: ServerStore = serverStore): SystemUpdateStatus | undefined {
  return useSyncExternalStore(store.subscribe, () => store.getStatus(id));
}

/**
 * Opens the store for the calling screen (starting or joining the initial load)
 * and gives its session with its own busy flag and last error.
 */
export function useServerScreen(store: ServerStore = serverStore): {
  session: ScreenSession | null;
  state: ScreenState;
} {
  const [session, setSession] = useState<ScreenSession | null>(null);
  useEffect(() => {
    const s = store.openScreen();
    setSession(s);
    return () => s.close();
  }, [store]);
  const state = useSyncExternalStore(session?.subscribe ?? noSubscribe, session?.getState ?? idle);
  return { session, state };
}
