#!/usr/bin/env bash
# Passes when COMMAND fails and its output says TEXT: a check must reject a faulty input, and for
# the right reason.
#
#   expect-rejection.sh TEXT COMMAND [ARGS...]
[[ $# -ge 2 ]] || { echo "usage: ${0##*/} TEXT COMMAND [ARGS...]" >&2; exit 2; }
text=$1
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if ((status == 0)); then
    echo "expected a rejection, but the command succeeded"
    exit 1
fi
if [[ $output != *"$text"* ]]; then
    echo "expected the rejection to say: $text"
    exit 1
fi
