#!/usr/bin/env bash
# Builds everything and runs every test (C++ unit and integration tests, the
# UI's unit tests and the end-to-end browser and window tests) through ctest.
# Extra arguments go to ctest, e.g. `scripts/test.sh -R Bridge`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
cd build
# Tests talk to loopback only: a program started by a test must not reach the
# public lifecycle service. Tests that need lifecycle data serve their own.
export CORVELLE_LIFECYCLE_BASE_URL="${CORVELLE_LIFECYCLE_BASE_URL:-http://127.0.0.1:9}"
# A test that fails is run once more before it counts as failed: the sshd and
# browser tests share two cores with everything else, and a real fault fails twice.
exec ctest --output-on-failure --timeout 600 --repeat until-pass:2 -j"$(nproc)" "$@"
