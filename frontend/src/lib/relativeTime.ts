// Short "5m ago" labels for time stamps, with the exact time as tooltip.

const VERBATIM = new Set(["Never", "Unknown", "Failed", "Loading..."]);

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export interface RelativeTime {
  label: string;
  /** ISO 8601 UTC, only for real times. */
  tooltip?: string;
}

export function relativeTime(input: string, now: number = Date.now()): RelativeTime {
  if (input === "") return { label: "Unknown" };
  if (VERBATIM.has(input)) return { label: input };
  const t = Date.parse(input);
  if (Number.isNaN(t)) return { label: input };
  const tooltip = new Date(t).toISOString();
  const age = now - t;
  const steps: [number, number, string][] = [
    [HOUR, MINUTE, "m"],
    [DAY, HOUR, "h"],
    [7 * DAY, DAY, "d"],
    [30 * DAY, 7 * DAY, "w"],
    [365 * DAY, 30 * DAY, "mo"],
  ];
  if (age < MINUTE) return { label: "just now", tooltip };
  for (const [below, unit, suffix] of steps) {
    if (age < below) return { label: `${Math.floor(age / unit)}${suffix} ago`, tooltip };
  }
  return { label: `${Math.floor(age / (365 * DAY))}y ago`, tooltip };
}
