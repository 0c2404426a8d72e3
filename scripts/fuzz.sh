#!/usr/bin/env bash
# Builds the libFuzzer harness of the index core (Clang with ASan and UBSan,
# the core instrumented too) in build/fuzz and runs it for a bounded time.
#
#   FUZZ_SECONDS  total run time in seconds (default 60)
#   FUZZ_JOBS     parallel workers (default 1)
#   extra arguments are passed to libFuzzer, e.g. -runs=1000 or a crash file
#
# The run starts from the committed seed corpus, copied to a scratch directory
# so that a run never rewrites the committed files. A crashing input is kept
# in build/fuzz/artifacts/ and the script fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_JOBS="${FUZZ_JOBS:-1}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# clang++ and libFuzzer's runtime (libclang-rt-dev).
source "$ROOT/scripts/packages.sh"
need_packages clang libclang-rt-dev
# -O1 in a Debug build: fast enough for many executions per second, with the
# core's assert() checks of its invariants compiled in.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS=-O1 -DLUMETRA_SANITIZE=address,undefined,float-cast-overflow -DLUMETRA_BUILD_FUZZ=ON \
    -DLUMETRA_WERROR=ON \
    -DLUMETRA_BUILD_PYTHON=OFF -DLUMETRA_BUILD_TESTS=OFF -DLUMETRA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" --target fuzz_index

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$BUILD/artifacts"
cp "$ROOT"/fuzz/corpus/* "$work/corpus/"

args=(-max_len=4096 -max_total_time="$FUZZ_SECONDS" -timeout=30 -print_final_stats=1
      -artifact_prefix="$BUILD/artifacts/")
[ "$FUZZ_JOBS" -gt 1 ] && args+=(-fork="$FUZZ_JOBS")
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$work"
"$BUILD/fuzz/fuzz_index" "${args[@]}" "$@" corpus
