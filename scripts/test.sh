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

start=$SECONDS

if wants python; then
    log "interpreters: $(echo "$PYTHONS" | cut -d' ' -f1 | tr '\n' ' ')"
    WHEEL="$(build_wheel -Ccmake.define.LUMETRA_WERROR=ON)"
    log "built $(basename "$WHEEL") in $((SECONDS - start)) s"
    # The interpreters' runs are independent (each its own environment, child
    # processes and clusters on ports of its own), so they run side by side
    # and the stage takes as long as one of them; each one's output is shown
    # once it has ended.
    runs=() vers=()
    trap 'kill "${runs[@]}" 2>/dev/null' EXIT
    while read -r ver py; do
        venv="$ROOT/.venv"
        [ "$py" = "$BASE_PY" ] || venv="$ROOT/.venv-$ver"
        make_venv "$venv" "$py" "${TEST_DEPS[@]}"
        "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
        "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python > "$ROOT/build/pytest-$ver.log" 2>&1 &
        runs+=($!) vers+=("$ver")
    done <<< "$PYTHONS"
    failed=()
    for i in "${!runs[@]}"; do
        status=passed
        wait "${runs[$i]}" || { status=FAILED; failed+=("${vers[$i]}"); }
        log "pytest under CPython ${vers[$i]}: $status"
        cat "$ROOT/build/pytest-${vers[$i]}.log"
    done
    runs=()
    trap - EXIT
    if [ ${#failed[@]} -gt 0 ]; then
        echo "the Python tests failed under CPython ${failed[*]}" >&2
        exit 1
    fi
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
side=() side_names=()
trap 'kill "${side[@]}" 2>/dev/null' EXIT
for stage in sanitize tsan fuzz; do
    wants "$stage" || continue
    [ "$stage" = fuzz ] && log "fuzzing the index core for ${FUZZ_SECONDS:-60} s (beside the other stages)"
    mkdir -p "$ROOT/build"
    "$ROOT/scripts/${STAGE_SCRIPTS[$stage]}" > "$ROOT/build/stage-$stage.log" 2>&1 &
    side+=($!) side_names+=("$stage")
done
failed=()
for i in "${!side[@]}"; do
    status=passed
    wait "${side[$i]}" || { status=FAILED; failed+=("${side_names[$i]}"); }
    cat "$ROOT/build/stage-${side_names[$i]}.log"
    log "stage ${side_names[$i]}: $status"
done
side=()
trap - EXIT
if [ ${#failed[@]} -gt 0 ]; then
    echo "the stages ${failed[*]} failed" >&2
    exit 1
fi

log "stages passed ($(echo $selected)) in $((SECONDS - start)) s"
