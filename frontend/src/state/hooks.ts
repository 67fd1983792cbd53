import { useEffect, useSyncExternalStore } from "react";
import { restartStore, type RestartState } from "./updateRestart";
import { searchText } from "./searchText";
import { settingsStore, type Settings } from "./settings";
import { versionStore } from "./version";

export function useSettings(): Settings {
  return useSyncExternalStore(settingsStore.subscribe, settingsStore.get);
}

export function useVersion(): string {
  useEffect(() => {
    void versionStore.load();
  }, []);
  return useSyncExternalStore(versionStore.subscribe, versionStore.get);
}

export function useRestartState(): RestartState {
  return useSyncExternalStore(restartStore.subscribe, restartStore.get);
}

export function useSearchText(): [string, (text: string) => void] {
  return [useSyncExternalStore(searchText.subscribe, searchText.get), searchText.set];
}
