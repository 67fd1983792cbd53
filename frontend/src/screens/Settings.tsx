import { Page, Panel } from "../components/Page";
import { useSettings, useVersion } from "../state/hooks";
import { settingsStore } from "../state/settings";

export function Settings() {
  const settings = useSettings();
  const version = useVersion();
  return (
    <Page title="Settings" subtitle="Configure Corvelle preferences and security">
      <Panel title="General" subtitle="Basic application settings">
        <div className="flex items-center justify-between gap-6">
          <div>
            <label htmlFor="probe-interval" className="text-sm font-medium text-slate-200">
              Probe Interval
            </label>
            <p className="text-sm text-slate-500">How frequently servers are checked</p>
          </div>
          <div className="flex items-center gap-2">
            <input
              id="probe-interval"
              type="number"
              min={1}
              max={1440}
              value={settings.probeIntervalMinutes}
              onChange={(e) => {
                const n = e.currentTarget.value === "" ? 0 : e.currentTarget.valueAsNumber;
                settingsStore.setProbeInterval(n);
                // Show the stored value even when it equals what was there.
                e.currentTarget.value = String(settingsStore.get().probeIntervalMinutes);
              }}
              className="w-24 rounded-lg border border-slate-700 bg-slate-950 px-3 py-2 text-right text-sm text-slate-100 outline-none focus:border-cyan-500"
            />
            <span className="text-sm text-slate-400">minutes</span>
          </div>
        </div>
        <p className="mt-4 text-xs text-slate-500">Changes apply immediately to automatic re-probes.</p>
      </Panel>
      <Panel title="About Corvelle" subtitle="Version and security information">
        <div className="flex items-end justify-between gap-6">
          <div>
            <div className="text-xs uppercase tracking-wide text-slate-500">Application Version</div>
            <div data-testid="settings-version" className="mt-1 text-3xl font-semibold text-slate-100">
              {version}
            </div>
          </div>
          <div className="text-right">
            <div className="text-xs text-slate-500">Built with</div>
            <div className="text-sm text-slate-300">C++23 · WebKitGTK · React · TypeScript · Tailwind CSS</div>
          </div>
        </div>
      </Panel>
    </Page>
  );
}
