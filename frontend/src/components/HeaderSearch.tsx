import { useEffect, useMemo, useRef, useState } from "react";
import { Search } from "lucide-react";
import { useNavigate } from "react-router";
import { searchServers, serverPath } from "../lib/serverSearch";
import { useTagList } from "../lib/tags";
import { useSearchText } from "../state/hooks";
import { useServers } from "../store/hooks";
import { StatusDot } from "./StatusDot";

export function HeaderSearch() {
  const [text, setText] = useSearchText();
  const [open, setOpen] = useState(false);
  const servers = useServers();
  const { tags, reload: reloadTags } = useTagList();
  const navigate = useNavigate();
  const area = useRef<HTMLDivElement>(null);

  const blank = text.trim() === "";
  const results = useMemo(() => (open ? searchServers(servers, text, tags) : []), [open, servers, text, tags]);

  // Another screen may clear the shared text; the list then closes too.
  useEffect(() => {
    if (blank) setOpen(false);
  }, [blank]);

  useEffect(() => {
    if (open) reloadTags();
  }, [open, reloadTags]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const choose = (name: string) => {
    setOpen(false);
    setText("");
    void navigate(serverPath(name));
  };

  return (
    <div ref={area} data-no-drag className="relative w-full max-w-md">
      <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-slate-500" />
      <input
        type="text"
        value={text}
        aria-label="Search servers"
        placeholder="Search servers, services, tags…"
        onChange={(e) => {
          setText(e.target.value);
          setOpen(e.target.value.trim() !== "");
        }}
        onFocus={() => {
          if (!blank) setOpen(true);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") setOpen(false);
        }}
        className="w-full rounded-lg border border-slate-700 bg-slate-950 py-2 pl-9 pr-3 text-sm text-slate-200 placeholder-slate-500 outline-none focus:border-cyan-500 focus:ring-1 focus:ring-cyan-500/40"
      />
      {open && (
        <div
          role="listbox"
          aria-label="Search results"
          className="absolute left-0 right-0 top-full z-50 mt-2 overflow-hidden rounded-lg border border-slate-700 bg-slate-900 shadow-2xl"
        >
          {results.length === 0 ? (
            <div className="px-4 py-3 text-sm text-slate-500">No matching servers</div>
          ) : (
            results.map((s) => (
              <button
                key={s.id}
                type="button"
                role="option"
                aria-selected={false}
                onClick={() => choose(s.hostname)}
                className="flex w-full items-center justify-between gap-3 px-4 py-2 text-left hover:bg-slate-800"
              >
                <div className="min-w-0">
                  <div className="truncate text-sm text-slate-100">{s.hostname}</div>
                  <div className="truncate text-xs text-slate-500">
                    {s.ip} • {s.os}
                  </div>
                </div>
                <StatusDot server={s} />
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}
