# Sourced by the other scripts: finds the CPython interpreters >= 3.12 on this
# machine and prepares one virtual environment per interpreter under .venv*/.
# Nothing here is installed outside the checkout.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/packages.sh"
export PIP_DISABLE_PIP_VERSION_CHECK=1
export PIP_PROGRESS_BAR=off
# Parallel jobs of every CMake build (the wheel's included) and of CTest; set
# it lower to share a machine.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

log() { printf '\n==> %s\n' "$*"; }

# Prints "major.minor path" for every distinct interpreter >= 3.12, oldest
# first. Each candidate is started once; a name that carries an older version
# (python3.11) is not started at all.
find_pythons() {
    local candidates=() dirs=() dir c out ver exe seen=" "
    IFS=: read -ra dirs <<< "$PATH"
    if command -v pyenv >/dev/null 2>&1; then
        for dir in "$(pyenv root)"/versions/*/bin; do dirs+=("$dir"); done
    fi
    for dir in "${dirs[@]}"; do
        for c in "$dir"/python3 "$dir"/python3.*; do
            [[ "$c" =~ /python3(\.([0-9]+))?$ ]] && [ -x "$c" ] || continue
            [ -n "${BASH_REMATCH[2]}" ] && [ "${BASH_REMATCH[2]}" -lt 12 ] && continue
            candidates+=("$c")
        done
    done
    for c in "${candidates[@]}"; do
        # pyenv shims fail for versions that are not selected; skip those quietly.
        out=$("$c" -c 'import sys; v = sys.version_info
if v >= (3, 12) and sys.implementation.name == "cpython": print(f"{v[0]}.{v[1]}", sys.executable)' 2>/dev/null) || continue
        [ -n "$out" ] || continue
        read -r ver exe <<< "$out"
        case "$seen" in *" $ver "*) continue ;; esac
        seen="$seen$ver "
        echo "$ver $exe"
    done | sort -t. -k1,1n -k2,2n
}

PYTHONS="$(find_pythons)"
if [ -z "$PYTHONS" ]; then
    echo "no CPython >= 3.12 found (tried PATH and pyenv)" >&2
    exit 1
fi
BASE_PY="$(echo "$PYTHONS" | head -n1 | cut -d' ' -f2)"
BASE_VENV="$ROOT/.venv"

# pyproject_requirements KEY...: the requirements pyproject.toml declares, one
# a line: "build" for the build system's, "run" for the project's own
# dependencies, any other KEY for that optional-dependencies extra.
pyproject_requirements() {
    "$BASE_PY" - "$ROOT/pyproject.toml" "$@" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    meta = tomllib.load(f)
for key in sys.argv[2:]:
    if key == "build":
        reqs = meta["build-system"]["requires"]
    elif key == "run":
        reqs = meta["project"]["dependencies"]
    else:
        reqs = meta["project"]["optional-dependencies"][key]
    for req in reqs:
        print(req)
PY
}

# Every version range lives in pyproject.toml. The test environments get the
# build requirements too: the stub test runs nanobind's stub generator, which
# must be the release the module is built with.
TEST_EXTRAS=(test distributed)
reqs="$(pyproject_requirements build)"
mapfile -t BUILD_DEPS < <(printf '%s' "$reqs" | grep .)
reqs="$(pyproject_requirements run)"
mapfile -t RUN_DEPS < <(printf '%s' "$reqs" | grep .)
reqs="$(pyproject_requirements run "${TEST_EXTRAS[@]}" build)"
mapfile -t TEST_DEPS < <(printf '%s' "$reqs" | grep .)
unset reqs

# make_venv DIR PYTHON PACKAGES...: a virtual environment with those packages.
make_venv() {
    local dir=$1 py=$2
    shift 2
    if [ ! -x "$dir/bin/python" ]; then
        "$py" -m venv "$dir"
    fi
    "$dir/bin/python" -m pip install -q "$@"
}

# wheel_from VENV DIST [PIP ARGS...]: builds the abi3 wheel into the empty
# directory DIST with the build packages installed in VENV (no build isolation,
# so a later build downloads nothing) and prints its path; the arguments go to
# pip wheel (for example -Ccmake.define.NAME=VALUE).
wheel_from() {
    local venv=$1 dist=$2
    shift 2
    rm -rf "$dist"
    "$venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$dist" "$@" "$ROOT" >&2
    ls "$dist"/lumetra-*-cp312-abi3-*.whl
}

# build_wheel [PIP ARGS...]: builds the abi3 wheel once with the base
# interpreter in the base environment, whose nanobind is the one the stub test
# runs, and prints its path.
build_wheel() {
    make_venv "$BASE_VENV" "$BASE_PY" "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}" >&2
    wheel_from "$BASE_VENV" "$ROOT/build/dist" "$@"
}
