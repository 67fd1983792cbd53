import { Tags as TagsIcon } from "lucide-react";
import { EmptyState, Page } from "../components/Page";
import { TagChip } from "../components/TagChip";
import { useTagList } from "../lib/tags";
import { useServers, useServerScreen } from "../store/hooks";

export function Tags() {
  useServerScreen();
  const servers = useServers();
  const { tags } = useTagList();
  return (
    <Page title="Tags" subtitle="Labels for your servers">
      {tags.length === 0 ? (
        <EmptyState icon={<TagsIcon className="h-8 w-8" />} title="No tags yet" />
      ) : (
        <div className="divide-y divide-slate-800 rounded-xl border border-slate-800 bg-slate-900">
          {tags.map((t) => (
            <div key={t.id} className="flex items-center justify-between px-5 py-3">
              <TagChip tagId={t.id} tags={tags} />
              <span className="text-xs text-slate-500">
                {servers.filter((s) => s.tagIds.includes(t.id)).length} servers
              </span>
            </div>
          ))}
        </div>
      )}
    </Page>
  );
}
