// @vitest-environment node
import { describe, expect, it } from "vitest";
import { latestCycle, lifecycleStatus, serverCycle, toLifecycleData } from "./lifecycle";
import type { OsLifecycleEntry } from "../store/types";

const NOW = Date.parse("2026-03-01T00:00:00Z");

const data = toLifecycleData([
  {
    product: "ubuntu",
    entries: [
      { cycle: "24.04", eol: "2029-05-31", releaseDate: "2024-04-25", latestReleaseDate: "2025-08-07" },
      { cycle: "22.04", eol: "2027-06-01", releaseDate: "2022-04-21" },
      { cycle: "20.04", eol: "2025-05-29", releaseDate: "2020-04-23" },
    ],
  },
  {
    product: "debian",
    entries: [
      { cycle: "12", eol: true, releaseDate: "2023-06-10" },
      { cycle: "11", eol: "2026-08-31", releaseDate: "2021-08-14" },
      { cycle: "10", eol: "garbage", releaseDate: "2019-07-06" },
    ],
  },
  { product: "archlinux", entries: [{ cycle: "rolling", eol: false }] },
  { product: "rhel", entries: null },
  { product: "fedora", entries: [{ cycle: "41", eol: false }, { cycle: "42", eol: false }, { cycle: "40", eol: 0 }] },
]);

describe("OS lifecycle status", () => {
  it.each([
    ["ubuntu", "Ubuntu 24.04.1 LTS", "latest"],
    ["ubuntu", "Ubuntu 22.04.4 LTS", "outdated"],
    ["ubuntu", "Ubuntu 20.04.6 LTS", "eol"],
    ["ubuntu", "Ubuntu 18.04", "unknown"],
    ["arch", "Arch Linux", "latest"],
    ["debian", "Debian GNU/Linux 12 (bookworm)", "eol"],
    ["debian", "Debian GNU/Linux 11 (bullseye)", "outdated"],
    ["debian", "Debian GNU/Linux 10 (buster)", "outdated"],
    ["debian", "Unknown", "unknown"],
    ["rhel", "Red Hat Enterprise Linux 9.3", "unknown"],
    ["fedora", "Fedora Linux 42", "latest"],
    ["fedora", "Fedora Linux 40", "outdated"],
    ["centos", "CentOS 7", "unknown"],
  ])("%s %j reads %s", (osType, os, expected) => {
    expect(lifecycleStatus({ osType, os }, data, NOW)).toBe(expected);
  });

  it("treats an eol date later than now as not end-of-life", () => {
    const d = toLifecycleData([{ product: "debian", entries: [{ cycle: "13", eol: "2026-03-02", releaseDate: "2025-08-09" }] }]);
    expect(lifecycleStatus({ osType: "debian", os: "Debian 13" }, d, NOW)).toBe("latest");
    expect(lifecycleStatus({ osType: "debian", os: "Debian 13" }, d, Date.parse("2026-03-02T00:00:00Z"))).toBe("eol");
  });

  it("reads the server's cycle from its OS name", () => {
    expect(serverCycle("ubuntu", "Ubuntu 22.04.3 LTS")).toBe("22.04");
    expect(serverCycle("ubuntu", "Ubuntu 22")).toBeUndefined();
    expect(serverCycle("debian", "Debian GNU/Linux 12 (bookworm)")).toBe("12");
    expect(serverCycle("rhel", "Rocky 9.3")).toBe("9");
    expect(serverCycle("arch", "anything")).toBe("rolling");
    expect(serverCycle("debian", "Unknown")).toBeUndefined();
  });

  it.each<[string, OsLifecycleEntry[], string | undefined]>([
    ["latest release date beats release date", [
      { cycle: "a", releaseDate: "2024-01-01" },
      { cycle: "b", releaseDate: "2023-01-01", latestReleaseDate: "2025-01-01" },
    ], "b"],
    ["an unparsable latest release date falls back to the release date", [
      { cycle: "a", releaseDate: "2024-01-01", latestReleaseDate: "soon" },
      { cycle: "b", releaseDate: "2023-01-01" },
    ], "a"],
    ["the earlier cycle wins on equal dates", [
      { cycle: "x", releaseDate: "2024-01-01" },
      { cycle: "y", releaseDate: "2024-01-01" },
    ], "x"],
    ["cycles without dates are skipped", [
      { cycle: "99" },
      { cycle: "1", releaseDate: "2020-01-01" },
    ], "1"],
    ["without dates the greatest number wins", [
      { cycle: "9" },
      { cycle: "10" },
      { cycle: "rolling" },
      { cycle: "10.0" },
    ], "10"],
    ["no cycles", [], undefined],
    ["neither numbers nor dates: the first listed", [{ cycle: "rolling" }, { cycle: "edge" }], "rolling"],
  ])("latest cycle: %s", (_name, entries, expected) => {
    expect(latestCycle(entries)).toBe(expected);
  });
});
