#!/usr/bin/env bash
# Builds the index core, its C++ tests and the extension module with
# AddressSanitizer and UndefinedBehaviorSanitizer (every finding fatal) in
# build/asan, runs CTest, then runs the Python tests once against the
# instrumented module with the ASan runtime preloaded into the interpreter.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
source "$ROOT/scripts/sanitizers.sh"
cd "$ROOT"

BUILD="$ROOT/build/asan"
# GCC leaves float-to-int overflow out of "undefined"; the level formula and
# the store sizing convert doubles to integers, so it is named on its own.
SANITIZERS=address,undefined,float-cast-overflow
need_packages libgtest-dev
make_venv "$BASE_VENV" "$BASE_PY" "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}"

log "sanitizer build ($SANITIZERS) in build/asan"
start=$SECONDS
sanitizer_build "$BUILD" "$SANITIZERS"
log "built in $((SECONDS - start)) s"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
log "C++ tests under ASan/UBSan"
ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1" \
    ctest --test-dir "$BUILD" --output-on-failure -j "$CMAKE_BUILD_PARALLEL_LEVEL"

# CPython's deliberate leaks at exit are not ours to report.
sanitized_python "$BUILD" libasan.so ASAN_OPTIONS="detect_leaks=0"
# The Python suite is one process per run and the longest step of the stage,
# so it runs as two halves side by side (each test file is independent: its
# own indexes, child processes and clusters); each half's output is shown
# once it has ended.
log "pytest under ASan/UBSan ($SAN_MODULE), two halves side by side"
first_half=(tests/python/test_sharded.py tests/python/test_interrupt.py tests/python/test_batched_insertion.py)
halves=() logs=()
trap 'kill "${halves[@]}" 2>/dev/null' EXIT
"${SAN_PY[@]}" -m pytest -q -p no:cacheprovider "${first_half[@]}" > "$BUILD/pytest-1.log" 2>&1 &
halves+=($!) logs+=("$BUILD/pytest-1.log")
ignore=()
for f in "${first_half[@]}"; do ignore+=(--ignore="$f"); done
"${SAN_PY[@]}" -m pytest -q -p no:cacheprovider tests/python "${ignore[@]}" > "$BUILD/pytest-2.log" 2>&1 &
halves+=($!) logs+=("$BUILD/pytest-2.log")
failed=0
for i in "${!halves[@]}"; do
    status=passed
    wait "${halves[$i]}" || { status=FAILED; failed=1; }
    log "pytest under ASan/UBSan, half $((i + 1)): $status"
    cat "${logs[$i]}"
done
halves=()
trap - EXIT
[ "$failed" -eq 0 ] || { echo "the Python tests failed under ASan/UBSan" >&2; exit 1; }

log "sanitizer stage passed in $((SECONDS - start)) s"
