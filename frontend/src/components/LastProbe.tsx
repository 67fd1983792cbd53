import { useMemo } from "react";
import { Radio } from "lucide-react";
import { lastProbeValue } from "../lib/serverSearch";
import { relativeTime } from "../lib/relativeTime";
import { useNow } from "../lib/useNow";
import { useServers } from "../store/hooks";

export function LastProbe() {
  const servers = useServers();
  const now = useNow(30_000);
  const value = useMemo(() => lastProbeValue(servers), [servers]);
  const { label, tooltip } = relativeTime(value, now);
  return (
    <div className="flex items-center gap-2 text-xs text-slate-400" title={tooltip} data-testid="last-probe">
      <Radio className="h-4 w-4 text-cyan-400" />
      <span>Last probe:</span>
      <span className="font-medium text-slate-200" data-testid="last-probe-value">
        {label}
      </span>
    </div>
  );
}
