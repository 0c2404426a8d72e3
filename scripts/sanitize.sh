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
log "pytest under ASan/UBSan ($SAN_MODULE)"
"${SAN_PY[@]}" -m pytest -q -p no:cacheprovider tests/python

log "sanitizer stage passed in $((SECONDS - start)) s"
