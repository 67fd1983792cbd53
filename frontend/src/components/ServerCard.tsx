import { memo } from "react";
import { Cpu, MemoryStick } from "lucide-react";
import { Link } from "react-router";
import type { LifecycleData } from "../lib/lifecycle";
import { serverPath } from "../lib/serverSearch";
import { useServer } from "../store/hooks";
import type { ServerStore } from "../store/serverStore";
import type { Tag } from "../store/types";
import { ServerLifecycleBadge } from "./LifecycleBadge";
import { RelativeTimeLabel } from "./RelativeTimeLabel";
import { StatusDot } from "./StatusDot";
import { TagList } from "./TagChip";

function Meter({ label, value, icon }: { label: string; value: number; icon: React.ReactNode }) {
  const tone = value >= 90 ? "bg-red-500" : value >= 75 ? "bg-amber-500" : "bg-cyan-500";
  return (
    <div className="space-y-1">
      <div className="flex items-center justify-between text-xs text-slate-400">
        <span className="flex items-center gap-1">
          {icon}
          {label}
        </span>
        <span className="text-slate-300">{value}%</span>
      </div>
      <div className="h-1.5 rounded-full bg-slate-800">
        <div className={`h-1.5 rounded-full ${tone}`} style={{ width: `${Math.min(100, Math.max(0, value))}%` }} />
      </div>
    </div>
  );
}

// Off-screen cards skip style and layout work, so a fleet of 1,000 stays cheap to update.
const CARD_STYLE = { contentVisibility: "auto", containIntrinsicSize: "auto 190px" } as const;

/** One server's card; it reads its own entry so other servers' probes leave it alone. */
export const ServerCard = memo(function ServerCard({
  id,
  lifecycle,
  tags,
  store,
}: {
  id: string;
  lifecycle: LifecycleData;
  tags: readonly Tag[];
  store?: ServerStore;
}) {
  const s = useServer(id, store);
  if (!s) return null;
  return (
    <Link
      to={serverPath(s.hostname)}
      data-testid="server-card"
      data-server-id={s.id}
      style={CARD_STYLE}
      className="block space-y-4 rounded-xl border border-slate-800 bg-slate-900 p-5 transition-colors hover:border-slate-700"
    >
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <div className="flex items-center gap-2">
            <StatusDot server={s} />
            <span className="truncate font-medium text-slate-100">{s.hostname}</span>
          </div>
          <div className="mt-1 truncate text-xs text-slate-500">{s.ip}</div>
        </div>
        <RelativeTimeLabel value={s.lastProbe} className="shrink-0 text-xs text-slate-500" />
      </div>
      <div className="flex items-center gap-2 text-sm text-slate-300">
        <span className="truncate">{s.os}</span>
        <ServerLifecycleBadge osType={s.osType} os={s.os} data={lifecycle} />
      </div>
      <div className="grid grid-cols-2 gap-4">
        <Meter label="CPU" value={s.cpu} icon={<Cpu className="h-3 w-3" />} />
        <Meter label="Memory" value={s.memory} icon={<MemoryStick className="h-3 w-3" />} />
      </div>
      <TagList tagIds={s.tagIds} tags={tags} />
    </Link>
  );
});
