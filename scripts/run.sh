#!/usr/bin/env bash
# Builds Corvelle and starts it. With a display it opens the desktop window;
# without one it serves the UI on loopback and prints the address to open.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target corvelle -j"$(nproc)"
exec ./build/corvelle "$@"
