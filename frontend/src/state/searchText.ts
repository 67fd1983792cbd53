// The one search text of the whole UI, shared by the header and list screens.
let text = "";
const listeners = new Set<() => void>();

export const searchText = {
  get: () => text,
  set(next: string) {
    if (next === text) return;
    text = next;
    for (const l of [...listeners]) l();
  },
  subscribe(listener: () => void) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};
