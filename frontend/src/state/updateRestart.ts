// Offer of a restart once a self-update is installed, and the restart itself.
import { call, on } from "../runtime/bridge";
import { Methods } from "../runtime/methods";
import { errorText } from "../store/serverStore";

export interface RestartState {
  restartRequired: boolean;
  restarting: boolean;
  error?: string;
}

export interface RestartStore {
  get(): RestartState;
  subscribe(listener: () => void): () => void;
  restart(): Promise<void>;
}

export function createRestartStore(deps: {
  on(name: string, handler: (data: unknown) => void): () => void;
  restart(): Promise<unknown>;
}): RestartStore {
  let state: RestartState = { restartRequired: false, restarting: false };
  let subscribed = false;
  const listeners = new Set<() => void>();
  const set = (next: RestartState) => {
    state = next;
    for (const l of [...listeners]) l();
  };
  const ensure = () => {
    if (subscribed) return;
    subscribed = true;
    deps.on("update-updated", () => set({ restartRequired: true, restarting: false }));
    deps.on("update-failed", (data) =>
      set({
        ...state,
        restarting: false,
        error: typeof data === "string" && data.trim() !== "" ? data : "Automatic update failed",
      }),
    );
  };
  return {
    get() {
      ensure();
      return state;
    },
    subscribe(listener) {
      ensure();
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async restart() {
      ensure();
      if (state.restarting) return;
      set({ restartRequired: state.restartRequired, restarting: true });
      try {
        await deps.restart();
      } catch (err) {
        set({ ...state, restarting: false, error: errorText(err, "Failed to restart application") });
      }
    },
  };
}

export const restartStore = createRestartStore({ on, restart: () => call(Methods.Restart) });
