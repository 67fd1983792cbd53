import { useCallback, useEffect, useState } from "react";
import { call } from "../runtime/bridge";
import { Methods } from "../runtime/methods";
import type { Tag } from "../store/types";

export function toTagList(raw: unknown): Tag[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((t): t is Record<string, unknown> => t !== null && typeof t === "object")
    .map((t) => ({ id: String(t.id ?? ""), name: String(t.name ?? ""), color: String(t.color ?? "") }))
    .sort((a, b) => a.name.localeCompare(b.name));
}

/** The tag list of the calling view, loaded when it opens; `reload` fetches it again. */
export function useTagList(): { tags: Tag[]; reload: () => void } {
  const [tags, setTags] = useState<Tag[]>([]);
  const reload = useCallback(() => {
    call(Methods.ListTags).then(
      (raw) => setTags(toTagList(raw)),
      (err) => console.error("Failed to load tags:", err),
    );
  }, []);
  useEffect(reload, [reload]);
  return { tags, reload };
}
