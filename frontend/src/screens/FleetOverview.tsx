import { useMemo } from "react";
import { LoaderCircle, RefreshCw, Server } from "lucide-react";
import { EmptyState, Page } from "../components/Page";
import { ServerCard } from "../components/ServerCard";
import { ToastStack, useToasts } from "../components/Toasts";
import { useLifecycleData } from "../lib/useLifecycleData";
import { useTagList } from "../lib/tags";
import { useServerIds, useServerScreen, useServers } from "../store/hooks";

function Counter({ label, value, tone }: { label: string; value: number; tone: string }) {
  return (
    <div className="rounded-xl border border-slate-800 bg-slate-900 px-5 py-4">
      <div className="text-xs uppercase tracking-wide text-slate-500">{label}</div>
      <div className={`mt-1 text-2xl font-semibold ${tone}`}>{value}</div>
    </div>
  );
}

export function FleetOverview() {
  const { session, state } = useServerScreen();
  const ids = useServerIds();
  const servers = useServers();
  const lifecycle = useLifecycleData();
  const { tags } = useTagList();
  const { toasts, show, dismiss } = useToasts();

  const counts = useMemo(() => {
    const c = { online: 0, warning: 0, offline: 0 };
    for (const s of servers) if (s.status in c) c[s.status as keyof typeof c]++;
    return c;
  }, [servers]);

  const refresh = async () => {
    if (!session) return;
    const r = await session.refreshAll(true);
    if (r.ok) show("Servers refreshed", "success");
    else show(r.error, "error");
  };

  return (
    <Page
      title="Fleet Overview"
      subtitle="Every server at a glance"
      actions={
        <button
          type="button"
          onClick={() => void refresh()}
          disabled={state.busy}
          className="flex items-center gap-2 rounded-lg bg-cyan-500 px-4 py-2 text-sm font-medium text-slate-950 hover:bg-cyan-400 disabled:opacity-60"
        >
          {state.busy ? <LoaderCircle className="h-4 w-4 animate-spin" /> : <RefreshCw className="h-4 w-4" />}
          Refresh
        </button>
      }
    >
      <ToastStack toasts={toasts} onDismiss={dismiss} />
      <div className="grid grid-cols-2 gap-4 md:grid-cols-4">
        <Counter label="Servers" value={servers.length} tone="text-slate-100" />
        <Counter label="Online" value={counts.online} tone="text-emerald-400" />
        <Counter label="Warning" value={counts.warning} tone="text-amber-400" />
        <Counter label="Offline" value={counts.offline} tone="text-red-400" />
      </div>
      {ids.length === 0 ? (
        <EmptyState
          icon={state.busy ? <LoaderCircle className="h-8 w-8 animate-spin text-cyan-400" /> : <Server className="h-8 w-8" />}
          title={state.busy ? "Loading servers…" : "No servers yet"}
          hint={state.busy ? undefined : "Saved SSH connections appear here once added."}
        />
      ) : (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
          {ids.map((id) => (
            <ServerCard key={id} id={id} lifecycle={lifecycle} tags={tags} />
          ))}
        </div>
      )}
    </Page>
  );
}
