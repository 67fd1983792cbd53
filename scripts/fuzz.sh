#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a
# bounded time (FUZZ_SECONDS, default 30). Not part of the normal test run.
#   scripts/fuzz.sh                 every target
#   scripts/fuzz.sh fuzz_metrics    only the named ones
# Corpora grow under build-fuzz/corpus/<target>; a crash leaves its input in
# build-fuzz/artifacts/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
# clang 16 is the first Debian clang that compiles libstdc++'s std::expected;
# installed here rather than by bootstrap because only fuzzing needs it.
if [ -z "${FUZZ_CXX:-}" ] && ! command -v clang++-16 >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi
CC="${FUZZ_CC:-clang-16}" CXX="${FUZZ_CXX:-clang++-16}" cmake -S tests/fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
mkdir -p "$build/artifacts"
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/corpus/$t" ] && seeds=("tests/fuzz/corpus/$t")
  echo "== $t (${seconds}s)"
  if ! "$build/$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>"$build/$t.log"; then
    echo "$t: FAILED (see $build/$t.log and $build/artifacts/)"
    tail -n 40 "$build/$t.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$t.log" || true
  fi
done
exit $status
