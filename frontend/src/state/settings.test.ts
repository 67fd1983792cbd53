// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { createSettingsStore, loadSettings, normalizeInterval, SETTINGS_KEY } from "./settings";

function memoryStorage(initial?: string) {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(SETTINGS_KEY, initial);
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

describe("settings record", () => {
  it.each([
    [undefined, 5],
    ["", 5],
    ['{"probeIntervalMinutes":0}', 1],
    ['{"probeIntervalMinutes":99999}', 1440],
    ['{"probeIntervalMinutes":"abc"}', 5],
    ['{"probeIntervalMinutes":null}', 5],
    ['{"probeIntervalMinutes":2.6}', 3],
    ['{"probeIntervalMinutes":-7}', 1],
    ['{"other":true}', 5],
    ["not json", 5],
    ["null", 5],
    ['{"probeIntervalMinutes":30}', 30],
  ])("loads %s as %d", (stored, expected) => {
    expect(loadSettings(memoryStorage(stored)).probeIntervalMinutes).toBe(expected);
  });

  it("uses the defaults without local storage", () => {
    expect(loadSettings(null)).toEqual({ probeIntervalMinutes: 5 });
    const store = createSettingsStore(() => null);
    store.setProbeInterval(10);
    expect(store.get().probeIntervalMinutes).toBe(10);
  });

  it.each([
    [0, 1],
    [2000, 1440],
    [2.6, 3],
    [Number.NaN, 5],
    [Number.POSITIVE_INFINITY, 5],
    ["7", 5],
  ])("normalises %s to %d", (v, expected) => {
    expect(normalizeInterval(v)).toBe(expected);
  });

  it("writes the whole record and notifies on every change", () => {
    const storage = memoryStorage();
    const store = createSettingsStore(() => storage);
    const listener = vi.fn();
    store.subscribe(listener);
    store.setProbeInterval(2000);
    expect(storage.data.get(SETTINGS_KEY)).toBe('{"probeIntervalMinutes":1440}');
    expect(store.get().probeIntervalMinutes).toBe(1440);
    expect(listener).toHaveBeenCalledTimes(1);
  });
});
