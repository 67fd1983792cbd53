import type { Tag } from "../store/types";

export function TagChip({ tagId, tags }: { tagId: string; tags: readonly Tag[] }) {
  const tag = tags.find((t) => t.id === tagId);
  if (!tag) {
    return (
      <span
        data-testid="tag-chip"
        className="inline-flex items-center rounded-md border border-slate-600 bg-slate-700/40 px-2 py-0.5 text-xs text-slate-400"
      >
        {tagId}
      </span>
    );
  }
  return (
    <span
      data-testid="tag-chip"
      className="inline-flex items-center rounded-md px-2 py-0.5 text-xs font-medium"
      style={{ color: tag.color, backgroundColor: `${tag.color}20`, border: `1px solid ${tag.color}40` }}
    >
      {tag.name}
    </span>
  );
}

export function TagList({ tagIds, tags }: { tagIds: readonly string[]; tags: readonly Tag[] }) {
  if (tagIds.length === 0) return null;
  return (
    <div className="flex flex-wrap gap-1">
      {tagIds.map((id) => (
        <TagChip key={id} tagId={id} tags={tags} />
      ))}
    </div>
  );
}
