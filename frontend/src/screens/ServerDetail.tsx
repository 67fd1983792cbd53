import type { ReactNode } from "react";
import { ArrowLeft, LoaderCircle, RefreshCw, ServerOff } from "lucide-react";
import { Link, useLocation } from "react-router";
import { ServerLifecycleBadge } from "../components/LifecycleBadge";
import { EmptyState, Page, Panel } from "../components/Page";
import { RelativeTimeLabel } from "../components/RelativeTimeLabel";
import { StatusDot } from "../components/StatusDot";
import { TagList } from "../components/TagChip";
import { ToastStack, useToasts } from "../components/Toasts";
import { serverNameFromPath } from "../lib/serverSearch";
import { useLifecycleData } from "../lib/useLifecycleData";
import { useTagList } from "../lib/tags";
import { useServerScreen, useServers } from "../store/hooks";

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <dt className="text-xs uppercase tracking-wide text-slate-500">{label}</dt>
      <dd className="mt-1 text-sm text-slate-200">{children}</dd>
    </div>
  );
}

export function ServerDetail() {
  const name = serverNameFromPath(useLocation().pathname);
  const { session, state } = useServerScreen();
  const servers = useServers();
  const lifecycle = useLifecycleData();
  const { tags } = useTagList();
  const { toasts, show, dismiss } = useToasts();
  const server = servers.find((s) => s.hostname === name);

  if (!server) {
    return (
      <Page title={name} subtitle="Server details">
        <EmptyState
          icon={state.busy ? <LoaderCircle className="h-8 w-8 animate-spin text-cyan-400" /> : <ServerOff className="h-8 w-8" />}
          title={state.busy ? "Loading servers…" : "Server not found"}
          hint={state.busy ? undefined : "No saved server has this name."}
        />
      </Page>
    );
  }

  const probe = async () => {
    if (!session) return;
    const r = await session.probeOne(server.id);
    if (r.ok) show(`${server.hostname} refreshed`, "success");
    else show(r.error, "error");
  };

  return (
    <Page
      title={server.hostname}
      subtitle={`${server.username ? server.username + "@" : ""}${server.ip}:${server.port}`}
      actions={
        <>
          <Link to="/" className="flex items-center gap-2 rounded-lg border border-slate-700 px-3 py-2 text-sm text-slate-300 hover:bg-slate-800">
            <ArrowLeft className="h-4 w-4" /> Fleet
          </Link>
          <button
            type="button"
            onClick={() => void probe()}
            disabled={server.isLoading}
            className="flex items-center gap-2 rounded-lg bg-cyan-500 px-4 py-2 text-sm font-medium text-slate-950 hover:bg-cyan-400 disabled:opacity-60"
          >
            {server.isLoading ? <LoaderCircle className="h-4 w-4 animate-spin" /> : <RefreshCw className="h-4 w-4" />}
            Probe
          </button>
        </>
      }
    >
      <ToastStack toasts={toasts} onDismiss={dismiss} />
      <Panel title="Overview">
        <dl className="grid grid-cols-2 gap-6 md:grid-cols-4">
          <Fact label="Status">
            <span className="flex items-center gap-2 capitalize">
              <StatusDot server={server} /> {server.isLoading ? "Probing" : server.status}
            </span>
          </Fact>
          <Fact label="Operating system">
            <span className="flex items-center gap-2">
              {server.os}
              <ServerLifecycleBadge osType={server.osType} os={server.os} data={lifecycle} />
            </span>
          </Fact>
          <Fact label="Uptime">{server.uptime}</Fact>
          <Fact label="Last probe">
            <RelativeTimeLabel value={server.lastProbe} />
          </Fact>
          <Fact label="CPU">{server.cpu}%</Fact>
          <Fact label="Memory">{server.memory}%</Fact>
          <Fact label="Pending updates">
            {server.updates.total} ({server.updates.security} security)
          </Fact>
          <Fact label="Failed services">{server.failedServices}</Fact>
        </dl>
        {server.tagIds.length > 0 && (
          <div className="mt-6">
            <TagList tagIds={server.tagIds} tags={tags} />
          </div>
        )}
      </Panel>
      {server.probeLogs[0] && (
        <Panel title="Latest probe" subtitle={server.probeLogs[0].summary}>
          <p className="text-sm text-slate-400">
            {server.probeLogs[0].commands.length} commands in {server.probeLogs[0].duration} ms
          </p>
        </Panel>
      )}
    </Page>
  );
}
