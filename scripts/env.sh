# Sourced by the other scripts: finds the CPython interpreters >= 3.12 on this
# machine and prepares one virtual environment per interpreter under .venv*/.
# Nothing here is installed outside the checkout.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PIP_DISABLE_PIP_VERSION_CHECK=1
export PIP_PROGRESS_BAR=off
# nanobind is pinned: the tests compare rendered signatures and the generated
# stub with the text this release produces.
BUILD_DEPS=(scikit-build-core "nanobind==3.1.0")
TEST_DEPS=(numpy pytest "dask[distributed]")

log() { printf '\n==> %s\n' "$*"; }

# Prints "major.minor path" for every distinct interpreter >= 3.12, oldest first.
find_pythons() {
    local candidates=() c seen="" real ver
    for c in python3 python3.12 python3.13 python3.14 python3.15; do
        command -v "$c" >/dev/null 2>&1 && candidates+=("$(command -v "$c")")
    done
    if command -v pyenv >/dev/null 2>&1; then
        for c in "$(pyenv root)"/versions/*/bin/python3; do [ -x "$c" ] && candidates+=("$c"); done
    fi
    for c in /usr/bin/python3* /usr/local/bin/python3*; do
        [[ "$c" =~ python3\.[0-9]+$ ]] && [ -x "$c" ] && candidates+=("$c")
    done
    for c in "${candidates[@]}"; do
        # pyenv shims fail for versions that are not selected; skip those quietly.
        ver=$("$c" -c 'import sys; v=sys.version_info; print(f"{v[0]}.{v[1]}" if v >= (3, 12) and sys.implementation.name == "cpython" else "")' 2>/dev/null) || continue
        [ -n "$ver" ] || continue
        real=$("$c" -c 'import sys; print(sys.executable)' 2>/dev/null) || continue
        case " $seen " in *" $ver "*) continue ;; esac
        seen="$seen $ver"
        echo "$ver $real"
    done | sort -t. -k1,1n -k2,2n
}

# make_venv DIR PYTHON PACKAGES...: a virtual environment with those packages.
make_venv() {
    local dir=$1 py=$2
    shift 2
    if [ ! -x "$dir/bin/python" ]; then
        "$py" -m venv "$dir"
    fi
    "$dir/bin/python" -m pip install -q "$@"
}

PYTHONS="$(find_pythons)"
if [ -z "$PYTHONS" ]; then
    echo "no CPython >= 3.12 found (tried PATH and pyenv)" >&2
    exit 1
fi
BASE_PY="$(echo "$PYTHONS" | head -n1 | cut -d' ' -f2)"
BASE_VENV="$ROOT/.venv"

# Builds the abi3 wheel once with the base interpreter and prints its path.
build_wheel() {
    make_venv "$BASE_VENV" "$BASE_PY" "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}" >&2
    rm -rf "$ROOT/build/dist"
    "$BASE_VENV/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$ROOT/build/dist" "$ROOT" >&2
    ls "$ROOT"/build/dist/lumetra-*-cp312-abi3-*.whl
}
