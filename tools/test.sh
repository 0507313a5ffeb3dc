#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the test peers
# and runs every test, first in a normal build, then under the sanitizers,
# then the fuzzers for a bounded time. Stops at the first failing step.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
WERROR=${ZEL_WERROR:-ON}

step() { echo; echo "==== $* ===="; }
fail() { echo "test.sh: FAILED at step: $CURRENT" >&2; }
trap fail ERR
CURRENT="install dependencies"

step "$CURRENT"
bash tools/deps.sh test
if [[ -f tools/peers.sh ]]; then bash tools/peers.sh install; fi

export PEERS_DIR=${PEERS_DIR:-$ROOT/build/peers}
mkdir -p "$PEERS_DIR"
if [[ -f tools/peers.sh ]]; then
  CURRENT="start test peers"; step "$CURRENT"
  trap 'bash tools/peers.sh stop-all || true' EXIT
  bash tools/peers.sh start-all
fi

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZEL_WERROR="$WERROR" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
run_ctest() { # dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600 "$@"
}

CURRENT="normal build"; step "$CURRENT"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_DEMO=ON # the window's tests run offscreen
CURRENT="tests (normal build)"; step "$CURRENT"
run_ctest build/release

CURRENT="AddressSanitizer + UndefinedBehaviorSanitizer build"; step "$CURRENT"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=address,undefined \
  -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_TOOLS=ON -DZEL_BUILD_DEMO=ON
CURRENT="tests (address,undefined)"; step "$CURRENT"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build/asan

CURRENT="ThreadSanitizer build"; step "$CURRENT"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=thread \
  -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_TOOLS=ON
CURRENT="tests (thread)"; step "$CURRENT"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp" \
  run_ctest build/tsan

CURRENT="fuzzer build (clang)"; step "$CURRENT"
build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DZEL_SANITIZE=address,undefined -DZEL_BUILD_FUZZERS=ON -DZEL_BUILD_TESTS=OFF \
  -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_TOOLS=OFF
CURRENT="fuzzers (${FUZZ_SECONDS}s each)"; step "$CURRENT"
shopt -s nullglob
for f in build/fuzz/fuzz/fuzz_*; do
  [[ -x $f && -f $f ]] || continue
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  # A failing input (crash-*, leak-*, timeout-*, oom-*) is kept under
  # build/fuzz/artifacts/<name>/ and the whole report is shown.
  artifacts=build/fuzz/artifacts/$name
  report=build/fuzz/logs/$name.log
  mkdir -p "$artifacts" "${report%/*}"
  echo "-- $name"
  if "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 -artifact_prefix="$artifacts/" \
    "$corpus" "${seeds[@]}" >"$report" 2>&1; then
    tail -n 3 "$report"
  else
    cat "$report"
    echo "test.sh: fuzzer $name failed; its report is $report, the failing input is under $artifacts/:" >&2
    ls -l "$artifacts" >&2
    fail
    exit 1
  fi
done

trap - ERR
echo
echo "test.sh: all steps passed"
