#!/usr/bin/env bash
# Checks a built Windows binary as it will ship: a 32-bit PE built for ASLR and DEP, importing
# only libraries that are part of Windows, and holding no path of the tree it was built from.
#
#   check-binary.sh BINARY OBJDUMP FORBIDDEN_PATH...
set -uo pipefail

[[ $# -ge 3 ]] || { echo "usage: ${0##*/} BINARY OBJDUMP FORBIDDEN_PATH..." >&2; exit 2; }
binary=$1 objdump=$2
shift 2
strings_tool=${objdump%objdump}strings

# Libraries every Windows (or its SDK's C runtime) has; the library loads WinSCard and WinUSB itself.
SYSTEM_DLLS=" kernel32 user32 gdi32 gdiplus advapi32 ole32 oleaut32 shell32 shlwapi comctl32 comdlg32
    setupapi cfgmgr32 hid winusb winscard bcrypt crypt32 ws2_32 msvcrt ntdll rpcrt4 version imm32
    uxtheme winmm wintrust secur32 dwmapi "

problems=0
problem() { echo "$binary: $*"; problems=$((problems + 1)); }

headers=$("$objdump" -p "$binary" 2>&1) || { echo "$binary: not a PE file: $headers"; exit 1; }
grep -q 'file format pei-i386' <<<"$headers" || problem "is not a 32-bit x86 PE file"
grep -qE '^Magic[[:space:]]+010b' <<<"$headers" || problem "is not PE32"
grep -qw DYNAMIC_BASE <<<"$headers" || problem "is not built for ASLR (no DYNAMIC_BASE)"
grep -qw NX_COMPAT <<<"$headers" || problem "is not built for DEP (no NX_COMPAT)"

while read -r dll; do
    name=${dll,,}
    name=${name%.dll}
    [[ $SYSTEM_DLLS == *" $name "* || $name == api-ms-win-* ]] ||
        problem "imports $dll, a library that is not part of Windows"
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")

for path in "$@"; do
    if "$strings_tool" -a -e s "$binary" | grep -qF -- "$path" ||
        "$strings_tool" -a -e l "$binary" | grep -qF -- "$path"; then
        problem "contains the build path $path"
    fi
done

if ((problems > 0)); then
    exit 1
fi
echo "$binary: PE32, ASLR and DEP, system imports only, no build path"
