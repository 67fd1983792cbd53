// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { createRestartStore } from "./updateRestart";
import { createVersionStore } from "./version";

describe("application version", () => {
  it.each([
    [" 0.0.3 \n", "0.0.3"],
    ["", "dev"],
    [null, "dev"],
  ])("shows %j as %j", async (answer, shown) => {
    const store = createVersionStore(async () => answer);
    expect(store.get()).toBe("dev");
    expect(await store.load()).toBe(shown);
    expect(store.get()).toBe(shown);
  });

  it("shares one backend call among concurrent and later requests", async () => {
    let resolve!: (v: string) => void;
    const fetchVersion = vi.fn(() => new Promise<string>((r) => (resolve = r)));
    const store = createVersionStore(fetchVersion);
    const a = store.load();
    const b = store.load();
    resolve("1.2.3");
    expect(await Promise.all([a, b, store.load()])).toEqual(["1.2.3", "1.2.3", "1.2.3"]);
    expect(fetchVersion).toHaveBeenCalledTimes(1);
  });

  it("falls back to dev and logs when the call fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = createVersionStore(() => Promise.reject(new Error("boom")));
    expect(await store.load()).toBe("dev");
    expect(error).toHaveBeenCalledWith("Failed to load app version from backend:", expect.any(Error));
    error.mockRestore();
  });
});

describe("update-restart state", () => {
  function setup(restart: () => Promise<unknown> = async () => null) {
    const handlers = new Map<string, (d: unknown) => void>();
    const deps = {
      on: vi.fn((name: string, h: (d: unknown) => void) => {
        handlers.set(name, h);
        return () => {};
      }),
      restart: vi.fn(restart),
    };
    return { store: createRestartStore(deps), deps, emit: (n: string, d: unknown) => handlers.get(n)?.(d) };
  }

  it("offers a restart after update-updated and clears an earlier error", () => {
    const { store, emit } = setup();
    store.get();
    emit("update-failed", "disk full");
    expect(store.get()).toEqual({ restartRequired: false, restarting: false, error: "disk full" });
    emit("update-updated", "0.0.4");
    expect(store.get()).toEqual({ restartRequired: true, restarting: false });
  });

  it.each([["   ", "Automatic update failed"], [42, "Automatic update failed"], ["bad signature", "bad signature"]])(
    "update-failed with %j shows %j and keeps the restart offer",
    (payload, shown) => {
      const { store, emit } = setup();
      store.get();
      emit("update-updated", "0.0.4");
      emit("update-failed", payload);
      expect(store.get()).toEqual({ restartRequired: true, restarting: false, error: shown });
    },
  );

  it("makes one backend call for two quick presses", async () => {
    let finish!: () => void;
    const { store, deps } = setup(() => new Promise<void>((r) => (finish = r)));
    const a = store.restart();
    const b = store.restart();
    expect(store.get().restarting).toBe(true);
    finish();
    await Promise.all([a, b]);
    expect(deps.restart).toHaveBeenCalledTimes(1);
  });

  it("re-enables the button with the failure text", async () => {
    const { store, emit } = setup(() => Promise.reject({ message: "" }));
    store.get();
    emit("update-updated", "0.0.4");
    await store.restart();
    expect(store.get()).toEqual({ restartRequired: true, restarting: false, error: "Failed to restart application" });
  });

  it("subscribes to the events once", () => {
    const { store, deps } = setup();
    store.get();
    store.subscribe(() => {});
    store.get();
    expect(deps.on).toHaveBeenCalledTimes(2);
  });
});
