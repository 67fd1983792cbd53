#!/usr/bin/env bash
# Runs a command on a private Xvfb display with a window manager and a D-Bus
# session bus, then takes them down again. Exits 77 (skipped) without Xvfb.
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: skipped" >&2
  exit 77
fi
work=$(mktemp -d)
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null && wait "$x_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Xvfb picks a free display number itself and writes it to the pipe.
Xvfb -displayfd 3 -screen 0 "${CORVELLE_TEST_SCREEN:-1280x800x24}" -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
x_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
# Maximise and iconify need a window manager.
if command -v openbox >/dev/null 2>&1; then
  openbox >"$work/wm.log" 2>&1 &
  wm_pid=$!
fi
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  "$@"
fi
