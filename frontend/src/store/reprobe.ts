// The automatic re-probe: refresh all (keeping what is shown) every
// probeIntervalMinutes; a changed interval restarts the period from now.

export interface ReprobeDeps {
  getIntervalMinutes(): number;
  subscribe(listener: () => void): () => void;
  tick(): void;
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

export function startAutoReprobe(deps: ReprobeDeps): () => void {
  const set = deps.setInterval ?? ((fn, ms) => globalThis.setInterval(fn, ms));
  const clear = deps.clearInterval ?? ((h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>));
  let minutes = deps.getIntervalMinutes();
  let handle = set(deps.tick, minutes * 60_000);
  const unsubscribe = deps.subscribe(() => {
    const next = deps.getIntervalMinutes();
    if (next === minutes) return;
    minutes = next;
    clear(handle);
    handle = set(deps.tick, minutes * 60_000);
  });
  return () => {
    unsubscribe();
    clear(handle);
  };
}
