// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fnv1a, Methods } from "./methods";

describe("method ids", () => {
  it("hashes qualified names with 32-bit FNV-1a", () => {
    expect(fnv1a("main.ConnectionService.ListConnections")).toBe(645322174);
    expect(Methods.ListConnections).toBe(645322174);
    expect(fnv1a("")).toBe(2166136261);
  });

  it("hashes the UTF-8 bytes, not UTF-16 code units", () => {
    // "é" is two bytes in UTF-8: 0xC3 0xA9.
    let h = 2166136261;
    for (const b of [0xc3, 0xa9]) h = Math.imul(h ^ b, 16777619) >>> 0;
    expect(fnv1a("é")).toBe(h);
  });

  it("gives every bound method a distinct id", () => {
    const ids = Object.values(Methods).filter((m) => typeof m === "number");
    expect(new Set(ids).size).toBe(ids.length);
  });
});
