// @vitest-environment node
import { describe, expect, it } from "vitest";
import { relativeTime } from "./relativeTime";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe("relative time label", () => {
  it.each([
    [ago(59 * S), "just now"],
    [ago(-5 * M), "just now"],
    [ago(M), "1m ago"],
    [ago(59 * M + 59 * S), "59m ago"],
    [ago(61 * M), "1h ago"],
    [ago(6 * D + 23 * H), "6d ago"],
    [ago(7 * D), "1w ago"],
    [ago(8 * D), "1w ago"],
    [ago(29 * D), "4w ago"],
    [ago(30 * D), "1mo ago"],
    [ago(364 * D), "12mo ago"],
    [ago(400 * D), "1y ago"],
  ])("labels %s as %s", (input, label) => {
    expect(relativeTime(input, NOW).label).toBe(label);
  });

  it("shows the exact time in UTC with milliseconds as tooltip", () => {
    expect(relativeTime("2026-03-01T13:00:00+01:00", NOW)).toEqual({
      label: "just now",
      tooltip: "2026-03-01T12:00:00.000Z",
    });
  });

  it.each([
    ["", "Unknown"],
    ["Never", "Never"],
    ["Unknown", "Unknown"],
    ["Failed", "Failed"],
    ["Loading...", "Loading..."],
    ["yesterday-ish", "yesterday-ish"],
  ])("shows %j as %j without tooltip", (input, label) => {
    expect(relativeTime(input, NOW)).toEqual({ label });
  });
});
