import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { createMemoryRouter, MemoryRouter, RouterProvider, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../runtime/bridge", () => ({
  call: vi.fn(async () => []),
  on: vi.fn(() => () => {}),
  windowControls: { minimise: vi.fn(), close: vi.fn(), startDrag: vi.fn() },
}));

import { call } from "../runtime/bridge";
import { Methods } from "../runtime/methods";
import { settingsStore } from "../state/settings";
import { searchText } from "../state/searchText";
import { serverStore } from "../store";
import { createServerStore, type ServerBackend } from "../store/serverStore";
import { Settings } from "../screens/Settings";
import { HeaderSearch } from "./HeaderSearch";
import { ServerCard } from "./ServerCard";
import { isNavActive, Sidebar } from "./Sidebar";
import { TagChip } from "./TagChip";
import { ToastStack, useToasts } from "./Toasts";
import { ConfirmDialog, type ConfirmOptions } from "./ConfirmDialog";

afterEach(cleanup);

describe("sidebar", () => {
  it.each([
    ["/", "/", true],
    ["/", "/servers", false],
    ["/servers", "/servers", true],
    ["/servers", "/servers/extra", true],
    ["/servers", "/serversx", false],
    ["/servers", "/server/web", false],
    ["/settings", "/", false],
  ])("entry %s is active on %s: %s", (to, path, active) => {
    expect(isNavActive(to, path)).toBe(active);
  });

  it("highlights nothing on a server detail screen", () => {
    render(
      <MemoryRouter initialEntries={["/server/web"]}>
        <Sidebar />
      </MemoryRouter>,
    );
    expect(screen.queryAllByRole("link", { current: "page" })).toEqual([]);
    expect(screen.getByText("Fleet Monitor")).toBeTruthy();
  });
});

describe("settings screen", () => {
  beforeEach(() => {
    localStorage.clear();
    settingsStore.setProbeInterval(5);
  });

  it.each([
    ["", "1"],
    ["2000", "1440"],
    ["2.6", "3"],
    ["45", "45"],
  ])("typing %j stores and shows %s", (typed, shown) => {
    render(<Settings />);
    const field = screen.getByLabelText("Probe Interval") as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    expect(field.value).toBe(shown);
    expect(JSON.parse(localStorage.getItem("corvelle.settings")!)).toEqual({ probeIntervalMinutes: Number(shown) });
    expect(screen.getByText("Changes apply immediately to automatic re-probes.")).toBeTruthy();
  });
});

describe("tag chip", () => {
  it("shows an unknown id as a grey chip with the raw id", () => {
    render(<TagChip tagId="0f8e-gone" tags={[]} />);
    expect(screen.getByText("0f8e-gone").className).toContain("text-slate-400");
  });

  it("colours a known tag with its colour at low opacity", () => {
    render(<TagChip tagId="t1" tags={[{ id: "t1", name: "prod", color: "#ff0000" }]} />);
    const chip = screen.getByText("prod");
    expect(chip.style.color).toBe("rgb(255, 0, 0)");
    // "20" and "40" alpha digits: 32/255 and 64/255.
    expect(chip.style.backgroundColor).toBe("rgba(255, 0, 0, 0.125)");
    expect(chip.style.border).toBe("1px solid rgba(255, 0, 0, 0.25)");
  });
});

describe("header search", () => {
  function Where() {
    return <div data-testid="where">{useLocation().pathname}</div>;
  }

  beforeEach(() => {
    searchText.set("");
    vi.mocked(call).mockImplementation(async (method: number | string) =>
      method === Methods.ListTags ? [{ id: "t1", name: "Production", color: "#22d3ee" }] : [],
    );
    for (let i = 1; i <= 10; i++) {
      serverStore.applySnapshot({ id: String(i), hostname: i === 10 ? "web/01 %" : `node-${i}`, ip: `10.0.0.${i}`, os: "Debian GNU/Linux 12", status: "online", tagIds: i === 3 ? ["t1"] : [] });
    }
  });

  function renderSearch() {
    const router = createMemoryRouter([{ path: "*", element: <><HeaderSearch /><Where /></> }], { initialEntries: ["/"] });
    render(<RouterProvider router={router} />);
    return screen.getByLabelText("Search servers") as HTMLInputElement;
  }

  it("lists the first eight matches and closes on Escape and outside presses", async () => {
    const input = renderSearch();
    fireEvent.change(input, { target: { value: "node" } });
    expect(screen.getAllByRole("option")).toHaveLength(8);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.focus(input);
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.change(input, { target: { value: "   " } });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.change(input, { target: { value: "zzz" } });
    expect(screen.getByText("No matching servers")).toBeTruthy();
  });

  it("finds servers by tag name", async () => {
    const input = renderSearch();
    fireEvent.change(input, { target: { value: "product" } });
    await screen.findByText("node-3");
    expect(screen.getAllByRole("option")).toHaveLength(1);
  });

  it("opens the chosen server by its encoded name and clears the text", async () => {
    const input = renderSearch();
    fireEvent.change(input, { target: { value: "web/" } });
    fireEvent.click(screen.getByRole("option"));
    await screen.findByText("/server/web%2F01%20%25");
    expect(input.value).toBe("");
    expect(searchText.get()).toBe("");
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("rendering cost of a probe update", () => {
  it("re-renders only the card of the server that changed", async () => {
    const listeners = new Map<string, (d: unknown) => void>();
    const backend = {
      onEvent: (name: string, h: (d: unknown) => void) => (listeners.set(name, h), () => listeners.delete(name)),
    } as unknown as ServerBackend;
    const store = createServerStore(backend);
    const ids = ["1", "2", "3"];
    for (const id of ids) store.applySnapshot({ id, hostname: `s${id}`, lastProbe: "2026-01-01T00:00:00Z" });
    const renders = new Map<string, number>();
    const count = (id: string) => renders.set(id, (renders.get(id) ?? 0) + 1);
    const lifecycle = new Map();
    render(
      <MemoryRouter>
        {ids.map((id) => (
          <Profiler key={id} id={id} onRender={() => count(id)}>
            <ServerCard id={id} lifecycle={lifecycle} tags={[]} store={store} />
          </Profiler>
        ))}
      </MemoryRouter>,
    );
    renders.clear();
    act(() => store.applySnapshot({ id: "2", hostname: "s2", cpu: 42, lastProbe: "2026-01-01T00:00:00Z" }));
    expect(Object.fromEntries(renders)).toEqual({ "2": 1 });
    renders.clear();
    act(() => store.applySnapshot({ id: "2", hostname: "s2", cpu: 42, lastProbe: "2026-01-01T00:00:00Z" }));
    expect(renders.size).toBe(0);
  });
});

describe("server detail route", () => {
  it.each(["web/01 %", "100%", "a%2Fb", "%41", "plain"])("gives back the display name %j from its path", async (name) => {
    const { serverNameFromPath, serverPath } = await import("../lib/serverSearch");
    function Name() {
      return <div data-testid="name">{serverNameFromPath(useLocation().pathname)}</div>;
    }
    const router = createMemoryRouter([{ path: "/server/:name", element: <Name /> }], {
      initialEntries: [serverPath(name)],
    });
    render(<RouterProvider router={router} />);
    expect(screen.getByTestId("name").textContent).toBe(name);
  });
});

describe("toasts", () => {
  function Harness() {
    const { toasts, show, dismiss } = useToasts();
    return (
      <>
        <button onClick={() => show("Saved", "success")}>ok</button>
        <button onClick={() => show("Broken", "error")}>bad</button>
        <ToastStack toasts={toasts} onDismiss={dismiss} />
      </>
    );
  }

  it("stacks toasts, removes each after 3 s and on its close button", () => {
    vi.useFakeTimers();
    try {
      render(<Harness />);
      fireEvent.click(screen.getByText("ok"));
      act(() => vi.advanceTimersByTime(1000));
      fireEvent.click(screen.getByText("bad"));
      expect(screen.getAllByRole("status").map((t) => t.getAttribute("data-toast-type"))).toEqual(["success", "error"]);
      act(() => vi.advanceTimersByTime(2000));
      expect(screen.getAllByRole("status").map((t) => t.textContent)).toEqual(["Broken"]);
      fireEvent.click(screen.getByLabelText("Dismiss"));
      expect(screen.queryAllByRole("status")).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("confirmation dialog", () => {
  it("closes at once on confirm without waiting for the action, and on cancel", () => {
    let finish!: () => void;
    const action = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const onClose = vi.fn();
    const options: ConfirmOptions = { title: "Delete server", message: "Really?", confirmLabel: "Delete", onConfirm: action };
    render(<ConfirmDialog options={options} onClose={onClose} />);
    fireEvent.click(screen.getByText("Delete"));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(action).toHaveBeenCalledTimes(1);
    finish();
    fireEvent.click(screen.getByText("Cancel"));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(action).toHaveBeenCalledTimes(1);
  });
});
