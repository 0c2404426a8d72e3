#!/usr/bin/env bash
# Runs the demo: builds the extension module as scripts/test.sh does (one abi3
# wheel), installs it into the base virtual environment .venv and runs
# examples/demo.py there. Arguments are passed on to the demo, for example
#   scripts/demo.sh --n 100000 --queries 2000
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

log "building the module with CPython $(echo "$PYTHONS" | head -n1 | cut -d' ' -f1)"
WHEEL="$(build_wheel)"
"$BASE_VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"

log "demo"
"$BASE_VENV/bin/python" examples/demo.py "$@"
