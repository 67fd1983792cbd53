#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Corvelle.
# Safe to run again: every step checks before it acts.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config git
  libsqlite3-dev libssh-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  zlib1g-dev libbz2-dev uuid-dev libgtk-3-dev libwebkit2gtk-4.1-dev libgtest-dev libgmock-dev
  openssh-server openssh-client
  chromium xvfb xauth dbus-x11 openbox imagemagick xdotool x11-utils fonts-dejavu-core
  bsdiff python3 procps
)

# The machine image ships Node.js 20 with its own npm; Debian's npm conflicts
# with it, so Debian's packages are only a fallback when node is missing.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Frontend dependencies: reinstall only when the lock file changed since the last install.
if [ -f frontend/package-lock.json ]; then
  stamp=frontend/node_modules/.corvelle-lock
  if [ ! -f "$stamp" ] || ! cmp -s frontend/package-lock.json "$stamp"; then
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
    cp frontend/package-lock.json "$stamp"
  fi
fi
