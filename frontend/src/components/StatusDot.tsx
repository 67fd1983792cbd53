import { statusTone, type StatusTone } from "../lib/serverSearch";
import type { ServerEntry } from "../store/types";

const TONE_CLASS: Record<StatusTone, string> = {
  loading: "bg-cyan-400 animate-pulse",
  online: "bg-emerald-500",
  warning: "bg-amber-500",
  offline: "bg-red-500",
  unknown: "bg-slate-500",
};

export function StatusDot({ server }: { server: Pick<ServerEntry, "status" | "isLoading"> }) {
  const tone = statusTone(server);
  return <span data-tone={tone} className={`inline-block h-2.5 w-2.5 shrink-0 rounded-full ${TONE_CLASS[tone]}`} />;
}
