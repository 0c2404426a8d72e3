#!/usr/bin/env bash
# Runs every test: builds the extension module once (one abi3 wheel), runs the
# Python tests against that same file under every CPython >= 3.12 found, then
# builds and runs the C++ tests through CTest.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

log "interpreters: $(echo "$PYTHONS" | cut -d' ' -f1 | tr '\n' ' ')"
start=$SECONDS
WHEEL="$(build_wheel)"
log "built $(basename "$WHEEL") in $((SECONDS - start)) s"

while read -r ver py; do
    venv="$ROOT/.venv"
    [ "$py" = "$BASE_PY" ] || venv="$ROOT/.venv-$ver"
    make_venv "$venv" "$py" "${TEST_DEPS[@]}"
    "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
    log "pytest under CPython $ver"
    (cd "$ROOT" && "$venv/bin/python" -m pytest -q tests/python)
done <<< "$PYTHONS"

log "C++ tests"
cmake -S "$ROOT" -B "$ROOT/build/cpp" -DCMAKE_BUILD_TYPE=Release \
    -DLUMETRA_BUILD_PYTHON=OFF -DLUMETRA_BUILD_TESTS=ON >/dev/null
cmake --build "$ROOT/build/cpp" -j "$(nproc)"
ctest --test-dir "$ROOT/build/cpp" --output-on-failure -j "$(nproc)"

# Memory and undefined-behaviour errors: the C++ and Python suites again,
# against a core and a module built with ASan and UBSan.
"$ROOT/scripts/sanitize.sh"

# A bounded fuzzing run from the committed seed corpus (FUZZ_SECONDS, 60 by default).
log "fuzzing the index core for ${FUZZ_SECONDS:-60} s"
"$ROOT/scripts/fuzz.sh"

log "all tests passed in $((SECONDS - start)) s"
