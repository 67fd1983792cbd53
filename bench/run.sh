#!/usr/bin/env bash
# Builds and runs every benchmark, printing their figures. Nothing here fails
# on a slow result: the figures are for people to read and compare.
# Usage: bench/run.sh [BUILD_DIR]    (default: build)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
with_display="$root/tests/shell/with_display.sh"

cmake -S "$root" -B "$build" -DCORVELLE_BUILD_BENCH=ON >/dev/null || exit 1
cmake --build "$build" -j"$(nproc)" || exit 1

section() { printf '\n== %s\n' "$1"; }

# Compiled benchmarks: every executable under the build's bench/ folders.
# Those that open a window run on a private X display.
for exe in $(find "$build/bench" -mindepth 2 -maxdepth 2 -type f -perm -u+x | sort); do
  name=$(basename "$exe")
  section "$name"
  case "$name" in
    bench_shell_desktop) "$with_display" "$exe" 2> >(grep -v -i -e dbus -e spiregistry >&2) ;;
    *) "$exe" ;;
  esac
done

# Benchmarks driven by node, registered as custom targets.
for target in ui_store_bench; do
  if cmake --build "$build" --target help 2>/dev/null | grep -q "\\b$target\\b"; then
    section "$target"
    cmake --build "$build" --target "$target"
  fi
done

# Whole-program figures of the real executable: memory and cold start.
section "corvelle process figures"
"$with_display" "$root/bench/shell/process_figures.sh" "$build/corvelle" 2> >(grep -v -i -e dbus -e spiregistry >&2)
