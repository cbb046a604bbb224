#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The deadline waits of scripts/lib/wait-lib.sh under every shell that sources it: bash (with
# and without EPOCHREALTIME), the device's busybox ash, and dash where it is installed.
set -uo pipefail
lib=$(cd "$(dirname "$0")/../../../scripts/lib" && pwd)/wait-lib.sh

# Run by each shell: prints one line per check, "ok ..." or "FAIL ...".
# shellcheck disable=SC2016
checks='
. "$1"
[ "${2:-}" = no-epoch ] && unset EPOCHREALTIME
calls=0
third_call() { calls=$((calls + 1)); [ "$calls" -ge 3 ]; }
if wait_until 5 third_call && [ "$calls" -eq 3 ]; then echo "ok: returns once the command succeeds"
else echo "FAIL: wait_until gave up or polled $calls times"; fi
start=$(now_ms)
if wait_until 1 false; then echo "FAIL: a command that never succeeds passed"
else
    took=$(($(now_ms) - start))
    if [ "$took" -ge 950 ]; then echo "ok: gives up after the deadline"
    else echo "FAIL: gave up after ${took} ms of a 1 s deadline"; fi
fi
if wait_until 0.5 false; then echo "FAIL: a fractional deadline passed"
else echo "ok: a fractional deadline is cut to whole seconds"; fi
'

shells=("bash" "bash no-epoch" "busybox ash")
command -v dash >/dev/null && shells+=(dash)
failed=0
for entry in "${shells[@]}"; do
    read -r -a words <<<"$entry"
    mode=
    [[ ${words[-1]} == no-epoch ]] && { mode=no-epoch; unset 'words[-1]'; }
    # A clock that stands still would make a wait endless.
    if ! output=$(timeout 60 "${words[@]}" -c "$checks" sh "$lib" $mode 2>&1); then
        echo "$entry: FAIL: the checks did not run to their end"
        failed=1
    fi
    while IFS= read -r line; do
        echo "$entry: $line"
        [[ $line == ok:* ]] || failed=1
    done <<<"$output"
done
exit "$failed"
