# Sourced after env.sh by the sanitizer stages (sanitize.sh, tsan.sh): the
# instrumented build and the interpreter command that loads its module.

# GCC: its sanitizer runtimes are shared libraries, so the extension module
# loads them like any other dependency once the runtime is preloaded.
CXX_SAN=g++

# sanitizer_build BUILD SANITIZERS: the core, its C++ tests and the extension
# module instrumented with SANITIZERS (a -fsanitize list), built in BUILD.
sanitizer_build() {
    local build=$1 sanitizers=$2
    # -O1 keeps the instrumented tests quick; Debug keeps the assertions.
    cmake -S "$ROOT" -B "$build" -DCMAKE_CXX_COMPILER="$CXX_SAN" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS=-O1 -DLUMETRA_SANITIZE="$sanitizers" -DLUMETRA_WERROR=ON \
        -DLUMETRA_BUILD_TESTS=ON -DLUMETRA_BUILD_PYTHON=ON -DLUMETRA_BUILD_BENCHMARKS=OFF \
        -DPython_EXECUTABLE="$BASE_VENV/bin/python" >/dev/null
    cmake --build "$build"
}

# sanitized_python BUILD RUNTIME [VAR=VALUE...]: sets SAN_PY to the command that
# runs the base interpreter with the sanitizer runtime library RUNTIME
# (libasan.so, libtsan.so) preloaded, the variables given, and the module built
# in BUILD first on the path; fails unless that module is the one it imports.
# The interpreter itself is not instrumented, so the runtime has to come first
# in the process. GCC's C++ runtime is preloaded right after it because the
# runtime binds its __cxa_throw interceptor at start-up; CPython does not link
# libstdc++, and without it there the module's C++ exceptions miss the
# interceptor (under ASan the first one aborts).
sanitized_python() {
    local build=$1 runtime cxxrt module loaded lib
    shift
    runtime="$("$CXX_SAN" -print-file-name="$1")"
    shift
    cxxrt="$("$CXX_SAN" -print-file-name=libstdc++.so.6)"
    for lib in "$runtime" "$cxxrt"; do
        [ -f "$lib" ] || { echo "runtime library not found: $lib" >&2; exit 1; }
    done
    module="$(ls "$build"/_lumetra*.so)"
    # The checkout's package beside the instrumented module: a stage run on
    # its own must not test whatever wheel an earlier run installed.
    SAN_PY=(env LD_PRELOAD="$runtime $cxxrt" "$@" PYTHONPATH="$build:$ROOT/python" "$BASE_VENV/bin/python")
    # The instrumented module must be the one the tests import, not an installed wheel.
    loaded="$("${SAN_PY[@]}" -c 'import _lumetra; print(_lumetra.__file__)')"
    [ "$loaded" = "$module" ] || { echo "tests would import $loaded, not $module" >&2; exit 1; }
    loaded="$("${SAN_PY[@]}" -c 'import lumetra; print(lumetra.__file__)')"
    [ "$loaded" = "$ROOT/python/lumetra/__init__.py" ] || { echo "tests would import $loaded, not the checkout's package" >&2; exit 1; }
    SAN_MODULE="$(basename "$module")"
}
