#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the index core (Clang with ASan and UBSan,
# the core instrumented too) in build/fuzz and runs each for a bounded time:
# fuzz_index (calls on an index) for two thirds of the budget, fuzz_load (the
# index file loader) for the rest.
#
#   FUZZ_SECONDS  total run time in seconds of both (default 60)
#   FUZZ_TARGET   run only this harness (fuzz_index or fuzz_load) for the whole time,
#                 e.g. to replay a crash file given as an extra argument
#   FUZZ_JOBS     parallel workers (default 1)
#   extra arguments are passed to libFuzzer, e.g. -runs=1000 or a crash file
#
# Each run starts from its committed seed corpus (fuzz/corpus, fuzz/corpus_load),
# copied to a scratch directory so that a run never rewrites the committed
# files. A crashing input is kept in build/fuzz/artifacts/ and the script fails.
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
cmake --build "$BUILD" --target fuzz_index fuzz_load

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$BUILD/artifacts"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# run_harness NAME CORPUS SECONDS MAX_LEN [libFuzzer args...]
run_harness() {
    local name=$1 corpus=$2 seconds=$3 max_len=$4
    shift 4
    mkdir -p "$work/$name"
    cp "$ROOT/fuzz/$corpus"/* "$work/$name/"
    local args=(-max_len="$max_len" -max_total_time="$seconds" -timeout=30 -print_final_stats=1
                -artifact_prefix="$BUILD/artifacts/$name-")
    [ "$FUZZ_JOBS" -gt 1 ] && args+=(-fork="$FUZZ_JOBS")
    (cd "$work" && "$BUILD/fuzz/$name" "${args[@]}" "$@" "$name")
}

# The valid loader seeds are 2.5 to 4 KiB (the header alone is 2568 bytes); room to grow.
case "${FUZZ_TARGET:-}" in
    "")
        load_seconds=$((FUZZ_SECONDS / 3 > 0 ? FUZZ_SECONDS / 3 : 1))
        index_seconds=$((FUZZ_SECONDS - load_seconds > 0 ? FUZZ_SECONDS - load_seconds : 1))
        run_harness fuzz_index corpus "$index_seconds" 4096 "$@"
        run_harness fuzz_load corpus_load "$load_seconds" 16384 "$@"
        ;;
    fuzz_index) run_harness fuzz_index corpus "$FUZZ_SECONDS" 4096 "$@" ;;
    fuzz_load) run_harness fuzz_load corpus_load "$FUZZ_SECONDS" 16384 "$@" ;;
    *) echo "FUZZ_TARGET must be fuzz_index or fuzz_load" >&2; exit 2 ;;
esac
