#!/usr/bin/env bash
# Whole-program figures of the real executable: idle memory of the backend in
# browser mode and, when a display is present, cold start to the first painted
# window and the idle memory of the whole process tree (app + web view
# processes). Prints figures; asserts nothing.
# Usage: process_figures.sh /path/to/corvelle
set -u
exe=$1
home=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$home"' EXIT
run_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
  XDG_CACHE_HOME="$home/cache" https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
  http_proxy=http://127.0.0.1:9 CORVELLE_LIFECYCLE_BASE_URL=http://127.0.0.1:9)

mb() { awk -v k="$1" 'BEGIN{printf "%.1f", k / 1024}'; }
kb() { awk -v k="$2:" '$1==k{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
tree() {
  local p=$1
  echo "$p"
  for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do tree "$c"; done
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
stop() {
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid" 2>/dev/null
  pid=""
}

# Browser mode: the backend alone.
"${run_env[@]}" CORVELLE_LISTEN=127.0.0.1:0 "$exe" 2>"$home/browser.log" &
pid=$!
for _ in $(seq 1 100); do grep -q 'Corvelle UI:' "$home/browser.log" && break; sleep 0.1; done
sleep 3
echo "browser mode, idle backend: RSS $(mb "$(kb "$pid" VmRSS)") MB, peak RSS $(mb "$(kb "$pid" VmHWM)") MB" \
  "(anonymous $(mb "$(kb "$pid" RssAnon)") MB; the rest is library code mapped from disk)"
stop

if [ -z "${DISPLAY:-}" ]; then
  echo "desktop figures: no display, skipped (run through tests/shell/with_display.sh)"
  exit 0
fi
t0=$(now_ms)
"${run_env[@]}" DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-}" "$exe" \
  >"$home/desktop.log" 2>&1 &
pid=$!
painted=""
for _ in $(seq 1 300); do
  if import -window root "$home/shot.png" 2>/dev/null &&
    [ "$(identify -format '%k' "$home/shot.png" 2>/dev/null || echo 0)" -gt 100 ]; then
    painted=$(( $(now_ms) - t0 ))
    break
  fi
  sleep 0.05
done
if [ -n "$painted" ]; then
  echo "desktop cold start to first paint of the UI (screen polled, real executable): ${painted} ms"
else
  echo "desktop cold start: the window never painted"
fi
sleep 5
rss=0
hwm=0
detail=""
for p in $(tree "$pid"); do
  r=$(kb "$p" VmRSS)
  h=$(kb "$p" VmHWM)
  [ -z "$r" ] && continue
  rss=$((rss + r))
  hwm=$((hwm + h))
  detail+=" $(cat "/proc/$p/comm" 2>/dev/null)=$(mb "$r")MB"
done
echo "desktop idle, whole process tree: RSS $(mb "$rss") MB, sum of peak RSS $(mb "$hwm") MB ($detail )"
echo "desktop idle, app process alone: RSS $(mb "$(kb "$pid" VmRSS)") MB (anonymous $(mb "$(kb "$pid" RssAnon)") MB)"
stop
