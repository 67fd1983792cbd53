// The one settings record, kept in local storage under "corvelle.settings".

export interface Settings {
  probeIntervalMinutes: number;
}

export const SETTINGS_KEY = "corvelle.settings";
export const DEFAULT_SETTINGS: Settings = { probeIntervalMinutes: 5 };

export function normalizeInterval(v: unknown): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return DEFAULT_SETTINGS.probeIntervalMinutes;
  return Math.min(1440, Math.max(1, Math.round(v)));
}

type StorageLike = Pick<Storage, "getItem" | "setItem">;

function defaultStorage(): StorageLike | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadSettings(storage: StorageLike | null): Settings {
  if (!storage) return { ...DEFAULT_SETTINGS };
  let text: string | null;
  try {
    text = storage.getItem(SETTINGS_KEY);
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
  if (!text) return { ...DEFAULT_SETTINGS };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
  const stored =
    parsed !== null && typeof parsed === "object" && "probeIntervalMinutes" in parsed
      ? (parsed as { probeIntervalMinutes: unknown }).probeIntervalMinutes
      : DEFAULT_SETTINGS.probeIntervalMinutes;
  return { ...DEFAULT_SETTINGS, probeIntervalMinutes: normalizeInterval(stored) };
}

export interface SettingsStore {
  get(): Settings;
  setProbeInterval(v: unknown): void;
  subscribe(listener: () => void): () => void;
}

export function createSettingsStore(getStorage: () => StorageLike | null = defaultStorage): SettingsStore {
  let current: Settings | null = null;
  const listeners = new Set<() => void>();
  const get = () => (current ??= loadSettings(getStorage()));
  return {
    get,
    setProbeInterval(v) {
      current = { ...get(), probeIntervalMinutes: normalizeInterval(v) };
      const storage = getStorage();
      try {
        storage?.setItem(SETTINGS_KEY, JSON.stringify(current));
      } catch {
        // A full or locked storage keeps the setting for this run only.
      }
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const settingsStore = createSettingsStore();
