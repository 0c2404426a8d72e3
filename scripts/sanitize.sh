#!/usr/bin/env bash
# Builds the index core, its C++ tests and the extension module with
# AddressSanitizer and UndefinedBehaviorSanitizer (every finding fatal) in
# build/asan, runs CTest, then runs the Python tests once against the
# instrumented module with the ASan runtime preloaded into the interpreter.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

BUILD="$ROOT/build/asan"
# GCC: its sanitizer runtimes are shared libraries, so the extension module
# loads them like any other dependency once libasan is preloaded.
CXX_SAN=g++
# GCC leaves float-to-int overflow out of "undefined"; the level formula and
# the store sizing convert doubles to integers, so it is named on its own.
SANITIZERS=address,undefined,float-cast-overflow
need_packages libgtest-dev
make_venv "$BASE_VENV" "$BASE_PY" "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}"

log "sanitizer build ($SANITIZERS) in build/asan"
start=$SECONDS
# -O1 keeps the instrumented tests quick; Debug keeps the assertions.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX_SAN" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS=-O1 -DLUMETRA_SANITIZE="$SANITIZERS" -DLUMETRA_WERROR=ON \
    -DLUMETRA_BUILD_TESTS=ON -DLUMETRA_BUILD_PYTHON=ON -DLUMETRA_BUILD_BENCHMARKS=OFF \
    -DPython_EXECUTABLE="$BASE_VENV/bin/python" >/dev/null
cmake --build "$BUILD"
log "built in $((SECONDS - start)) s"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
log "C++ tests under ASan/UBSan"
ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1" \
    ctest --test-dir "$BUILD" --output-on-failure -j "$CMAKE_BUILD_PARALLEL_LEVEL"

# The interpreter itself is not instrumented: the runtime has to come first in
# the process, and CPython's deliberate leaks at exit are not ours to report.
# The C++ runtime is preloaded right after it because ASan binds its
# __cxa_throw interceptor at start-up; CPython does not link libstdc++, and
# without it there the first C++ exception thrown in the module aborts.
runtime="$("$CXX_SAN" -print-file-name=libasan.so)"
cxxrt="$("$CXX_SAN" -print-file-name=libstdc++.so.6)"
for lib in "$runtime" "$cxxrt"; do
    [ -f "$lib" ] || { echo "runtime library not found: $lib" >&2; exit 1; }
done
module="$(ls "$BUILD"/_lumetra*.so)"
py_env=(env LD_PRELOAD="$runtime $cxxrt" ASAN_OPTIONS="detect_leaks=0" PYTHONPATH="$BUILD")
# The instrumented module must be the one the tests import, not an installed wheel.
loaded="$("${py_env[@]}" "$BASE_VENV/bin/python" -c 'import _lumetra; print(_lumetra.__file__)')"
[ "$loaded" = "$module" ] || { echo "tests would import $loaded, not $module" >&2; exit 1; }
log "pytest under ASan/UBSan ($(basename "$module"))"
"${py_env[@]}" "$BASE_VENV/bin/python" -m pytest -q -p no:cacheprovider tests/python

log "sanitizer stage passed in $((SECONDS - start)) s"
