# Sourced by the test scripts: makes sure the Debian packages a build needs are
# installed before anything is built. As root the missing ones are installed
# with apt-get; anyone else gets the exact command to run, and the script stops
# at once instead of failing half-way through a build.

# need_packages PACKAGE...: the Debian packages named, plus the C++ compiler,
# make and CMake when no such command is on PATH (a CMake from PyPI will do).
need_packages() {
    local missing=() p
    command -v g++ >/dev/null 2>&1 || missing+=(g++)
    command -v make >/dev/null 2>&1 || missing+=(make)
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    if ! command -v dpkg-query >/dev/null 2>&1; then
        # Not Debian: the packages cannot be looked up, so the build itself
        # will say what it lacks; missing commands are reported now.
        printf 'note: no dpkg-query, so these are not checked: %s\n' "$*" >&2
        if [ ${#missing[@]} -gt 0 ]; then
            printf 'missing commands: %s; install them with the system package manager\n' "${missing[*]}" >&2
            exit 1
        fi
        return 0
    fi
    for p in "$@"; do
        dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local install=(apt-get install -y --no-install-recommends "${missing[@]}")
    if [ "$(id -u)" -ne 0 ]; then
        printf 'missing system packages: %s\ninstall them with:\n  sudo apt-get update && sudo %s\n' \
            "${missing[*]}" "${install[*]}" >&2
        exit 1
    fi
    printf '\n==> installing %s\n' "${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    "${install[@]}" -qq >/dev/null
}
