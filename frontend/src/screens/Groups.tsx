import { useEffect, useState } from "react";
import { Layers } from "lucide-react";
import { EmptyState, Page } from "../components/Page";
import { TagList } from "../components/TagChip";
import { useTagList } from "../lib/tags";
import { call } from "../runtime/bridge";
import { Methods } from "../runtime/methods";
import { useServers, useServerScreen } from "../store/hooks";

interface GroupRow {
  id: string;
  name: string;
  description: string;
  tags: string[];
}

function toGroups(raw: unknown): GroupRow[] {
  if (!Array.isArray(raw)) return [];
  return raw.map((g: Record<string, any>) => ({
    id: String(g?.id ?? ""),
    name: String(g?.name ?? ""),
    description: String(g?.description ?? ""),
    tags: Array.isArray(g?.filter_config?.tags) ? g.filter_config.tags.map(String) : [],
  }));
}

export function Groups() {
  useServerScreen();
  const servers = useServers();
  const { tags } = useTagList();
  const [groups, setGroups] = useState<GroupRow[] | null>(null);
  useEffect(() => {
    call(Methods.ListGroups).then(
      (raw) => setGroups(toGroups(raw)),
      (err) => {
        console.error("Failed to load groups:", err);
        setGroups([]);
      },
    );
  }, []);
  return (
    <Page title="Groups" subtitle="Servers gathered by their tags">
      {groups === null || groups.length === 0 ? (
        <EmptyState icon={<Layers className="h-8 w-8" />} title={groups === null ? "Loading groups…" : "No groups yet"} />
      ) : (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
          {groups.map((g) => {
            const members = servers.filter((s) => g.tags.some((t) => s.tagIds.includes(t))).length;
            return (
              <div key={g.id} className="space-y-3 rounded-xl border border-slate-800 bg-slate-900 p-5">
                <div className="flex items-center justify-between">
                  <span className="font-medium text-slate-100">{g.name}</span>
                  <span className="text-xs text-slate-500">{members} servers</span>
                </div>
                {g.description && <p className="text-sm text-slate-400">{g.description}</p>}
                <TagList tagIds={g.tags} tags={tags} />
              </div>
            );
          })}
        </div>
      )}
    </Page>
  );
}
