#!/usr/bin/env bash
# Smoke test of the real executable's window: it maps maximised, paints the
# page (screenshot saved for people to look at) and closing it ends the
# program cleanly. Run on a display, e.g. through with_display.sh.
# Usage: desktop_smoke.sh /path/to/corvelle SCREENSHOT_DIR
set -u
exe=$1
shots=$2
mkdir -p "$shots"
home=$(mktemp -d)
trap 'kill -9 "$pid" 2>/dev/null; rm -rf "$home"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- program output" >&2
  cat "$home/out.log" >&2
  exit 1
}

# Start-up fetches go to a closed loopback port, never out.
env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-}" \
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 \
  CORVELLE_LIFECYCLE_BASE_URL=http://127.0.0.1:9 \
  "$exe" >"$home/out.log" 2>&1 &
pid=$!

win=$(timeout 30 xdotool search --sync --onlyvisible --name '^Corvelle$' | head -n1)
[ -n "$win" ] || fail "no window titled Corvelle appeared"

# The page has painted once the screen holds more than the background colour
# and a few anti-aliased edges.
painted=0
for _ in $(seq 1 60); do
  import -window root "$home/shot.png" 2>/dev/null
  colours=$(identify -format '%k' "$home/shot.png" 2>/dev/null || echo 0)
  if [ "${colours:-0}" -gt 100 ]; then
    painted=1
    break
  fi
  sleep 0.5
done
cp "$home/shot.png" "$shots/desktop.png" 2>/dev/null
[ "$painted" = 1 ] || fail "the window never painted the page (colours: ${colours:-none}); see $shots/desktop.png"
echo "screenshot: $shots/desktop.png ($colours colours)"

read -r sw sh < <(xdpyinfo 2>/dev/null | awk '/dimensions:/{split($2,a,"x"); print a[1], a[2]}')
geom=$(xdotool getwindowgeometry --shell "$win")
eval "$geom"
if [ -n "${sw:-}" ] && { [ "$WIDTH" != "$sw" ] || [ "$HEIGHT" != "$sh" ]; }; then
  fail "window is ${WIDTH}x${HEIGHT}, not maximised to ${sw}x${sh}"
fi

# Closing the window (as the window manager does on Alt+F4) ends the program.
xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4 2>/dev/null || xdotool key alt+F4
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then fail "closing the window did not end the program"; fi
wait "$pid"
rc=$?
[ "$rc" = 0 ] || fail "exit status $rc after closing the window"
echo "ok: window mapped maximised, painted, closed cleanly"
