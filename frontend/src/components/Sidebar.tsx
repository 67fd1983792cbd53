import { Layers, LayoutDashboard, Server, Settings, Tags, type LucideIcon } from "lucide-react";
import { Link, useLocation } from "react-router";
import { useRestartState, useVersion } from "../state/hooks";
import { restartStore } from "../state/updateRestart";

interface NavEntry {
  label: string;
  to: string;
  icon: LucideIcon;
}

const NAV: NavEntry[] = [
  { label: "Fleet Overview", to: "/", icon: LayoutDashboard },
  { label: "Servers", to: "/servers", icon: Server },
  { label: "Groups", to: "/groups", icon: Layers },
  { label: "Tags", to: "/tags", icon: Tags },
  { label: "Settings", to: "/settings", icon: Settings },
];

/** "/" only on itself; the others also for the paths below them. */
export function isNavActive(to: string, pathname: string): boolean {
  if (to === "/") return pathname === "/";
  return pathname === to || pathname.startsWith(to + "/");
}

export function Sidebar() {
  const { pathname } = useLocation();
  const version = useVersion();
  const restart = useRestartState();
  return (
    <aside className="flex w-64 shrink-0 flex-col border-r border-slate-800 bg-slate-900">
      <div className="flex items-center gap-3 px-5 py-5">
        <div className="flex h-10 w-10 items-center justify-center rounded-xl bg-gradient-to-br from-cyan-400 to-cyan-600 shadow-lg shadow-cyan-900/40">
          <Server className="h-5 w-5 text-slate-950" />
        </div>
        <div>
          <div className="text-base font-semibold text-slate-100">Corvelle</div>
          <div className="text-xs text-slate-500">Fleet Monitor</div>
        </div>
      </div>
      <nav className="flex-1 space-y-1 px-3 py-2" aria-label="Main">
        {NAV.map(({ label, to, icon: Icon }) => {
          const active = isNavActive(to, pathname);
          return (
            <Link
              key={to}
              to={to}
              aria-current={active ? "page" : undefined}
              className={`flex items-center gap-3 rounded-lg px-3 py-2 text-sm transition-colors ${
                active ? "bg-slate-950 text-cyan-400" : "text-slate-400 hover:bg-slate-800 hover:text-slate-200"
              }`}
            >
              <Icon className="h-4 w-4" />
              {label}
            </Link>
          );
        })}
      </nav>
      <div className="space-y-2 border-t border-slate-800 px-5 py-4 text-xs">
        {restart.restartRequired && (
          <button
            type="button"
            disabled={restart.restarting}
            title={restart.restarting ? "Restarting to apply update..." : "Restart application to finish update"}
            onClick={() => void restartStore.restart()}
            className="w-full rounded-lg bg-cyan-500 px-3 py-2 text-sm font-medium text-slate-950 hover:bg-cyan-400 disabled:cursor-not-allowed disabled:opacity-60"
          >
            {restart.restarting ? "Restarting..." : "Restart to apply update"}
          </button>
        )}
        {restart.error && <p className="text-xs text-red-400">{restart.error}</p>}
        <p data-testid="app-version" className="text-slate-500">
          Version {version}
        </p>
        <p className="truncate text-[11px] text-slate-600">© {new Date().getFullYear()} Corvelle. All rights reserved.</p>
      </div>
    </aside>
  );
}
