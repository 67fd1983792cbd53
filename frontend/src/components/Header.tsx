import type { MouseEvent } from "react";
import { Minus, X } from "lucide-react";
import { windowControls } from "../runtime/bridge";
import { HeaderSearch } from "./HeaderSearch";
import { LastProbe } from "./LastProbe";

function startDrag(e: MouseEvent<HTMLElement>) {
  // The header moves the frameless window, except where a control sits.
  if (e.button !== 0) return;
  if ((e.target as HTMLElement).closest("[data-no-drag]")) return;
  windowControls.startDrag();
}

export function Header() {
  return (
    <header
      onMouseDown={startDrag}
      className="flex h-16 shrink-0 select-none items-center gap-6 border-b border-slate-800 bg-slate-900/80 px-6"
    >
      <HeaderSearch />
      <div className="ml-auto flex items-center gap-4">
        <LastProbe />
        <div data-no-drag className="flex items-center gap-1">
          <button
            type="button"
            title="Minimise"
            aria-label="Minimise"
            onClick={windowControls.minimise}
            className="rounded-md p-2 text-slate-400 hover:bg-slate-800 hover:text-slate-100"
          >
            <Minus className="h-4 w-4" />
          </button>
          <button
            type="button"
            title="Close"
            aria-label="Close"
            onClick={windowControls.close}
            className="rounded-md p-2 text-slate-400 hover:bg-red-600 hover:text-white"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      </div>
    </header>
  );
}
