import { memo, useMemo } from "react";
import { lifecycleStatus, type LifecycleData, type LifecycleStatus } from "../lib/lifecycle";

const BADGES: Record<Exclude<LifecycleStatus, "unknown">, { label: string; title: string; cls: string }> = {
  latest: {
    label: "Latest",
    title: "OS release is on the latest cycle",
    cls: "border-emerald-500/40 bg-emerald-500/10 text-emerald-400",
  },
  outdated: {
    label: "Outdated",
    title: "OS is not on the latest release cycle",
    cls: "border-amber-500/40 bg-amber-500/10 text-amber-400",
  },
  eol: { label: "EOL", title: "OS release is end-of-life", cls: "border-red-500/40 bg-red-500/10 text-red-400" },
};

export function LifecycleBadge({ status }: { status: LifecycleStatus }) {
  if (status === "unknown") return null;
  const b = BADGES[status];
  return (
    <span
      data-testid="lifecycle-badge"
      title={b.title}
      className={`inline-flex items-center rounded border px-1.5 py-px text-[10px] font-semibold uppercase tracking-wide ${b.cls}`}
    >
      {b.label}
    </span>
  );
}

/** The badge for one server, recomputed when its OS or the lifecycle data changes. */
export const ServerLifecycleBadge = memo(function ServerLifecycleBadge({
  osType,
  os,
  data,
}: {
  osType: string;
  os: string;
  data: LifecycleData;
}) {
  const status = useMemo(() => lifecycleStatus({ osType, os }, data), [osType, os, data]);
  return <LifecycleBadge status={status} />;
});
