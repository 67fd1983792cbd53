import { useEffect, useLayoutEffect, useRef } from "react";
import { Outlet, useLocation } from "react-router";
import { settingsStore } from "../state/settings";
import { startAutoReprobe } from "../store/reprobe";
import { useServerScreen } from "../store/hooks";
import { Header } from "./Header";
import { Sidebar } from "./Sidebar";

export function Layout() {
  const content = useRef<HTMLElement>(null);
  const { pathname } = useLocation();
  const { session } = useServerScreen();

  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [pathname]);

  useEffect(() => {
    if (!session) return;
    return startAutoReprobe({
      getIntervalMinutes: () => settingsStore.get().probeIntervalMinutes,
      subscribe: settingsStore.subscribe,
      tick: () => void session.refreshAll(true),
    });
  }, [session]);

  return (
    <div className="flex h-screen overflow-hidden bg-slate-950 text-slate-200">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col">
        <Header />
        <main ref={content} data-testid="content" className="flex-1 overflow-y-auto">
          <Outlet />
        </main>
      </div>
    </div>
  );
}
