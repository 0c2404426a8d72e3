#!/usr/bin/env bash
# Runs the demo: builds the extension module (one abi3 wheel) in .venv-build,
# which holds only the build requirements, installs it with its run
# dependency (NumPy) into .venv-demo, which holds nothing else, and runs
# examples/demo.py there. Arguments are passed on to the demo, for example
#   scripts/demo.sh --n 100000 --queries 2000
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

BUILD_VENV="$ROOT/.venv-build"
DEMO_VENV="$ROOT/.venv-demo"

log "building the module with CPython $(echo "$PYTHONS" | head -n1 | cut -d' ' -f1)"
make_venv "$BUILD_VENV" "$BASE_PY" "${BUILD_DEPS[@]}"
# Its own CMake build tree: the test wheel's tree records another environment's nanobind.
WHEEL="$(wheel_from "$BUILD_VENV" "$ROOT/build/demo-dist" -Cbuild-dir="$ROOT/build/demo-wheel")"

make_venv "$DEMO_VENV" "$BASE_PY" "${RUN_DEPS[@]}"
# The same version number every build: reinstalled, so the demo runs this one.
"$DEMO_VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"

log "demo"
"$DEMO_VENV/bin/python" examples/demo.py "$@"
