# Shared helpers for the set-up and runner scripts. Sourced, not run.

YENT_ROOT=${YENT_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
YENT_DEPS=$YENT_ROOT/deps
YENT_BUILD=${YENT_BUILD:-$YENT_ROOT/build}
[[ $YENT_BUILD == /* ]] || YENT_BUILD=$PWD/$YENT_BUILD
export YENT_BUILD

say() { printf '%s\n' "$*" >&2; }
die() { printf '%s: %s\n' "${0##*/}" "$*" >&2; exit 1; }

# Runs a long step with its output in a log file; on failure shows the end of the log.
run_logged() {
    local log=$1; shift
    mkdir -p "$(dirname "$log")"
    if ! "$@" >"$log" 2>&1; then
        say "---- last lines of $log ----"
        tail -n 30 "$log" >&2
        return 1
    fi
}

# Prints the first of its arguments that is an executable file (a package also lists directories).
first_executable() {
    local p
    for p in "$@"; do
        [[ -f $p && -x $p ]] && { printf '%s\n' "$p"; return 0; }
    done
    return 1
}

# The 32-bit Wine loader, from the wine32 package.
wine32_loader() {
    first_executable $(dpkg -L wine32:i386 2>/dev/null | grep -E '/wine$')
}

# The native Wine server, from the wine64 package (the 32-bit one where that is all there is).
wine_server() {
    first_executable $(dpkg -L wine64 2>/dev/null | grep -E '/wineserver64$') \
        $(dpkg -L wine32:i386 2>/dev/null | grep -E '/wineserver32$')
}

# QEMU's i386 user-mode emulator, unpacked by scripts/setup.
qemu_i386() {
    local p=$YENT_DEPS/qemu/usr/bin/qemu-i386
    [[ -x $p ]] && printf '%s\n' "$p"
}

# Whether this kernel runs 32-bit x86 programs itself. YENT_WINE_QEMU=1 forces emulation, =0 forbids it.
kernel_runs_i386() {
    case ${YENT_WINE_QEMU:-} in
        1) return 1 ;;
        0) return 0 ;;
    esac
    local loader
    loader=$(wine32_loader) || return 1
    "$loader" --version >/dev/null 2>&1
}
