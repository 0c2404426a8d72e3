#!/usr/bin/env bash
# Runs the tests, setting up whatever they need first (system packages, the
# virtual environments, one build of the module).
#
#   scripts/test.sh [STAGE...]     STAGE: python, cpp, sanitize, tsan, fuzz (default: all five)
#
#   python    builds the module once (one abi3 wheel) and runs the Python tests
#             against that same file under every CPython >= 3.12 found, side by side
#   cpp       builds the C++ tests and the kernel benchmarks, runs the tests through CTest
#   sanitize  both suites again against a core and module built with ASan and UBSan
#   tsan      the concurrency tests of both suites against a core and module built with TSan
#   fuzz      a bounded libFuzzer run from the committed seed corpus (FUZZ_SECONDS, 60 by default)
#
# Every build treats compiler warnings in lumetra's own code (core, module,
# tests, benchmarks, fuzz harness) as errors; nanobind's runtime is exempt.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

ALL_STAGES=(python cpp sanitize tsan fuzz)
# Debian packages per stage, on top of a C++ compiler, make and CMake.
declare -A STAGE_PACKAGES=(
    [python]=""
    [cpp]="libgtest-dev libbenchmark-dev"
    [sanitize]="libgtest-dev"
    [tsan]="libgtest-dev libtsan2"
    [fuzz]="clang libclang-rt-dev"
)

selected=" ${*:-${ALL_STAGES[*]}} "
for stage in $selected; do
    if [ -z "${STAGE_PACKAGES[$stage]+set}" ]; then
        echo "unknown stage '$stage'; usage: scripts/test.sh [$(IFS='|'; echo "${ALL_STAGES[*]}")]..." >&2
        exit 2
    fi
done
wants() { [[ "$selected" == *" $1 "* ]]; }

# All packages are checked up front, so a missing one stops the run before
# the first build rather than after the first stages.
packages=()
for stage in $selected; do packages+=(${STAGE_PACKAGES[$stage]}); done
need_packages "${packages[@]}"

# Runs side by side: side_begin, then side_add NAME LOG after starting each
# one in the background, then side_wait, which waits for them all, shows each
# one's output once it has ended and stops the script if any failed. Ending
# the script early stops the runs still going.
side_begin() {
    SIDE_PIDS=() SIDE_NAMES=() SIDE_LOGS=()
    trap 'kill "${SIDE_PIDS[@]}" 2>/dev/null' EXIT
}
side_add() {
    SIDE_PIDS+=($!) SIDE_NAMES+=("$1") SIDE_LOGS+=("$2")
}
side_wait() {
    local failed=() i status
    for i in "${!SIDE_PIDS[@]}"; do
        status=passed
        wait "${SIDE_PIDS[$i]}" || { status=FAILED; failed+=("${SIDE_NAMES[$i]}"); }
        log "${SIDE_NAMES[$i]}: $status"
        cat "${SIDE_LOGS[$i]}"
    done
    SIDE_PIDS=()
    trap - EXIT
    if [ ${#failed[@]} -gt 0 ]; then
        printf 'failed: %s\n' "${failed[@]}" >&2
        exit 1
    fi
}

start=$SECONDS

if wants python; then
    log "interpreters: $(echo "$PYTHONS" | cut -d' ' -f1 | tr '\n' ' ')"
    WHEEL="$(build_wheel -Ccmake.define.LUMETRA_WERROR=ON)"
    log "built $(basename "$WHEEL") in $((SECONDS - start)) s"
    # The interpreters' runs are independent (each its own environment, child
    # processes and clusters on ports of its own), so they run side by side
    # and the stage takes as long as one of them; each one's output is shown
    # once it has ended.
    side_begin
    while read -r ver py; do
        venv="$ROOT/.venv"
        [ "$py" = "$BASE_PY" ] || venv="$ROOT/.venv-$ver"
        make_venv "$venv" "$py" "${TEST_DEPS[@]}"
        "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
        "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python > "$ROOT/build/pytest-$ver.log" 2>&1 &
        side_add "pytest under CPython $ver" "$ROOT/build/pytest-$ver.log"
    done <<< "$PYTHONS"
    side_wait
fi

if wants cpp; then
    # The kernel benchmarks are only compiled here, so that they keep building;
    # they are run by hand (benchmarks/), never as a test.
    log "C++ tests"
    cmake -S "$ROOT" -B "$ROOT/build/cpp" -DCMAKE_BUILD_TYPE=Release -DLUMETRA_WERROR=ON \
        -DLUMETRA_BUILD_PYTHON=OFF -DLUMETRA_BUILD_TESTS=ON -DLUMETRA_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$ROOT/build/cpp"
    ctest --test-dir "$ROOT/build/cpp" --output-on-failure -j "$CMAKE_BUILD_PARALLEL_LEVEL"
fi

# The instrumented stages build trees of their own and start their children
# and clusters on ports of their own, so they run side by side (each one's
# output is shown once it has ended) and take about as long as the longest:
#   sanitize  memory and undefined-behaviour errors: the C++ and Python suites
#             again, against a core and a module built with ASan and UBSan;
#   tsan      data races and lock-order problems: the concurrency tests of
#             both suites against a core and a module built with ThreadSanitizer;
#   fuzz      a bounded run of the libFuzzer harnesses.
declare -A STAGE_SCRIPTS=([sanitize]=sanitize.sh [tsan]=tsan.sh [fuzz]=fuzz.sh)
# Both instrumented stages use the base environment: made once here, so that
# two pip runs never write it at once.
if wants sanitize || wants tsan; then
    make_venv "$BASE_VENV" "$BASE_PY" "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}"
fi
side_begin
for stage in sanitize tsan fuzz; do
    wants "$stage" || continue
    [ "$stage" = fuzz ] && log "fuzzing the index core for ${FUZZ_SECONDS:-60} s (beside the other stages)"
    mkdir -p "$ROOT/build"
    "$ROOT/scripts/${STAGE_SCRIPTS[$stage]}" > "$ROOT/build/stage-$stage.log" 2>&1 &
    side_add "stage $stage" "$ROOT/build/stage-$stage.log"
done
side_wait

log "stages passed ($(echo $selected)) in $((SECONDS - start)) s"
