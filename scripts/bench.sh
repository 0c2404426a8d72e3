#!/usr/bin/env bash
# Peer benchmark (benchmarks/compare.py) in its own virtual environment .venv-bench.
#   scripts/bench.sh --setup     only sets up: finds a CPython >= 3.12, creates
#                                .venv-bench with the peers and this checkout's
#                                wheel, installs Debian's WordNet for the text data
#   scripts/bench.sh [options]   runs the benchmark there (sets up first when
#                                .venv-bench is missing); see --help
# Results go to build/bench/ unless --publish is given. Pin it to quiet cores, e.g.
#   taskset -c 6-7 scripts/bench.sh --publish
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

wordnet() {
    [ -f /usr/share/wordnet/data.noun ] && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        log "installing Debian's wordnet-base (the text data set)"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q wordnet-base >/dev/null \
            || { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q wordnet-base >/dev/null; }
    else
        echo "the wordnet-minilm data set needs Debian's WordNet: sudo apt-get install wordnet-base" >&2
    fi
}

if [ "${1:-}" = "--setup" ]; then
    log "setting up .venv-bench with CPython $(echo "$PYTHONS" | head -n1 | cut -d' ' -f1)"
    "$BASE_PY" benchmarks/compare.py --setup
    wordnet
    exit 0
fi
if [ ! -x "$ROOT/.venv-bench/bin/python" ]; then
    "$BASE_PY" benchmarks/compare.py --setup
    wordnet
fi
exec "$ROOT/.venv-bench/bin/python" benchmarks/compare.py "$@"
