// Loads N synthetic servers through the real store and the real server cards,
// then applies N "probe:update" events one by one, each rendered before the next.
import "../../frontend/src/index.css";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { ServerCard } from "../../frontend/src/components/ServerCard";
import { useServerIds } from "../../frontend/src/store/hooks";
import { createServerStore, type ServerBackend } from "../../frontend/src/store/serverStore";
import { toLifecycleData } from "../../frontend/src/lib/lifecycle";

const params = new URLSearchParams(location.search);
const N = Number(params.get("n") ?? 1000);

function snapshot(i: number, round: number) {
  return {
    id: String(i + 1),
    hostname: `server-${String(i + 1).padStart(4, "0")}`,
    ip: `10.${(i >> 8) & 255}.${i & 255}.${round % 250}`,
    port: 22,
    username: "root",
    status: ["online", "warning", "offline"][(i + round) % 3],
    os: i % 2 ? "Ubuntu 22.04.4 LTS" : "Debian GNU/Linux 12 (bookworm)",
    osType: i % 2 ? "ubuntu" : "debian",
    uptime: `${round} days`,
    cpu: (i * 7 + round * 13) % 100,
    memory: (i * 11 + round * 5) % 100,
    updates: { total: round % 9, security: round % 3, rebootRequired: false },
    services: ["sshd", "cron", "nginx"],
    failedServiceNames: null,
    diskMounts: [{ path: "/", device: "/dev/sda1", type: "ext4", size: "40G", used: "12G", available: "28G", usage: 30 }],
    topCpuProcesses: [{ pid: 1, name: "systemd", cpu: 0.1, memory: 0.2 }],
    tagIds: [],
    lastProbe: new Date(Date.UTC(2026, 0, 1, 0, 0, round)).toISOString(),
    probeLogs: [{ id: `probe-${i + 1}-${round}`, timestamp: "", status: "success", duration: 900, commands: [], summary: "All checks completed successfully" }],
  };
}

const handlers = new Map<string, (d: unknown) => void>();
const fail = () => Promise.reject(new Error("not used by the bench"));
const backend: ServerBackend = {
  pruneConnectionTags: async () => 0,
  listConnections: async () =>
    Array.from({ length: N }, (_, i) => ({
      id: i + 1, name: `server-${i + 1}`, host: "10.0.0.1", port: 22, username: "root", forceIpv4: false,
      useTls: false, notes: "", tagIds: [],
    })),
  probeConnections: async () => Array.from({ length: N }, (_, i) => snapshot(i, 0)),
  probeConnection: fail, probeSELinux: fail, probeUpdates: fail, runSystemUpdate: fail, getSystemUpdateStatus: fail,
  createConnection: fail, updateConnection: fail, deleteConnection: fail,
  onEvent: (name, h) => {
    handlers.set(name, h);
    return () => handlers.delete(name);
  },
};

const store = createServerStore(backend);
const lifecycle = toLifecycleData([
  { product: "debian", entries: [{ cycle: "12", eol: "2028-06-10", releaseDate: "2023-06-10" }] },
  { product: "ubuntu", entries: [{ cycle: "24.04", releaseDate: "2024-04-25" }, { cycle: "22.04", releaseDate: "2022-04-21" }] },
]);

function Grid() {
  const ids = useServerIds(store);
  return (
    <div className="grid grid-cols-4 gap-4 p-4">
      {ids.map((id) => (
        <ServerCard key={id} id={id} lifecycle={lifecycle} tags={[]} store={store} />
      ))}
    </div>
  );
}

declare global {
  interface Window {
    __bench?: Record<string, number>;
  }
}

async function run() {
  const root = createRoot(document.getElementById("root")!);
  const t0 = performance.now();
  const session = store.openScreen();
  await session.ready;
  flushSync(() => root.render(<MemoryRouter><Grid /></MemoryRouter>));
  void document.body.offsetHeight;
  const loadMs = performance.now() - t0;

  const emit = handlers.get("probe:update")!;
  const events = Array.from({ length: N }, (_, i) => snapshot(i, 1));
  const perEvent: number[] = [];
  for (const ev of events) {
    const s = performance.now();
    flushSync(() => emit(ev));
    perEvent.push(performance.now() - s);
  }
  // The same updates again, now also paying for style and layout each time.
  const events2 = Array.from({ length: N }, (_, i) => snapshot(i, 2));
  const withLayout: number[] = [];
  for (const ev of events2) {
    const s = performance.now();
    flushSync(() => emit(ev));
    void document.body.offsetHeight;
    withLayout.push(performance.now() - s);
  }
  const stats = (xs: number[]) => {
    const sorted = [...xs].sort((a, b) => a - b);
    return {
      mean: xs.reduce((a, b) => a + b, 0) / xs.length,
      p50: sorted[Math.floor(sorted.length * 0.5)],
      p95: sorted[Math.floor(sorted.length * 0.95)],
      max: sorted[sorted.length - 1],
    };
  };
  const a = stats(perEvent);
  const b = stats(withLayout);
  window.__bench = {
    servers: store.getServers().length,
    cards: document.querySelectorAll('[data-testid="server-card"]').length,
    loadMs,
    eventMeanMs: a.mean, eventP50Ms: a.p50, eventP95Ms: a.p95, eventMaxMs: a.max,
    layoutMeanMs: b.mean, layoutP50Ms: b.p50, layoutP95Ms: b.p95, layoutMaxMs: b.max,
  };
}

void run();
