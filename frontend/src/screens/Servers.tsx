import { memo } from "react";
import { Server } from "lucide-react";
import { useNavigate } from "react-router";
import { ServerLifecycleBadge } from "../components/LifecycleBadge";
import { EmptyState, Page } from "../components/Page";
import { RelativeTimeLabel } from "../components/RelativeTimeLabel";
import { StatusDot } from "../components/StatusDot";
import { TagList } from "../components/TagChip";
import type { LifecycleData } from "../lib/lifecycle";
import { serverPath } from "../lib/serverSearch";
import { useLifecycleData } from "../lib/useLifecycleData";
import { useTagList } from "../lib/tags";
import { useServer, useServerIds, useServerScreen } from "../store/hooks";
import type { Tag } from "../store/types";

const Row = memo(function Row({ id, lifecycle, tags }: { id: string; lifecycle: LifecycleData; tags: readonly Tag[] }) {
  const s = useServer(id);
  const navigate = useNavigate();
  if (!s) return null;
  return (
    <tr
      data-testid="server-row"
      onClick={() => void navigate(serverPath(s.hostname))}
      className="cursor-pointer border-t border-slate-800 hover:bg-slate-800/50"
    >
      <td className="px-4 py-3">
        <div className="flex items-center gap-2">
          <StatusDot server={s} />
          <span className="font-medium text-slate-100">{s.hostname}</span>
        </div>
      </td>
      <td className="px-4 py-3 text-slate-400">
        {s.username ? `${s.username}@` : ""}
        {s.ip}:{s.port}
      </td>
      <td className="px-4 py-3">
        <div className="flex items-center gap-2 text-slate-300">
          <span>{s.os}</span>
          <ServerLifecycleBadge osType={s.osType} os={s.os} data={lifecycle} />
        </div>
      </td>
      <td className="px-4 py-3">
        <TagList tagIds={s.tagIds} tags={tags} />
      </td>
      <td className="px-4 py-3 text-right text-slate-400">
        <RelativeTimeLabel value={s.lastProbe} />
      </td>
    </tr>
  );
});

export function Servers() {
  const { state } = useServerScreen();
  const ids = useServerIds();
  const lifecycle = useLifecycleData();
  const { tags } = useTagList();
  return (
    <Page title="Servers" subtitle="Saved SSH connections and their latest probe">
      {ids.length === 0 ? (
        <EmptyState
          icon={<Server className="h-8 w-8" />}
          title={state.busy ? "Loading servers…" : "No servers yet"}
        />
      ) : (
        <div className="overflow-hidden rounded-xl border border-slate-800 bg-slate-900">
          <table className="w-full text-left text-sm">
            <thead className="bg-slate-900 text-xs uppercase tracking-wide text-slate-500">
              <tr>
                <th className="px-4 py-3 font-medium">Name</th>
                <th className="px-4 py-3 font-medium">Address</th>
                <th className="px-4 py-3 font-medium">Operating system</th>
                <th className="px-4 py-3 font-medium">Tags</th>
                <th className="px-4 py-3 text-right font-medium">Last probe</th>
              </tr>
            </thead>
            <tbody>
              {ids.map((id) => (
                <Row key={id} id={id} lifecycle={lifecycle} tags={tags} />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Page>
  );
}
