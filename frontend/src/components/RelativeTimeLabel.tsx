import { relativeTime } from "../lib/relativeTime";

export function RelativeTimeLabel({ value, now, className }: { value: string; now?: number; className?: string }) {
  const { label, tooltip } = relativeTime(value, now);
  return (
    <span className={className} title={tooltip}>
      {label}
    </span>
  );
}
