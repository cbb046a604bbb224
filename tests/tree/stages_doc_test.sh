#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every stage that scripts/test runs has its row in docs/checks.md, and the doc names no stage
# that is gone.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
mapfile -t stages < <("$top/scripts/test" --list | awk '{ print $1 }')
[[ ${#stages[@]} -gt 0 ]] || { echo "FAIL: scripts/test --list names no stage"; exit 1; }
# The first column of the stage table: `name` or `name`, `name`.
mapfile -t documented < <(awk -F'|' '/^\| `/ { print $2 }' "$top/docs/checks.md" |
    grep -o '`[a-z0-9]*`' | tr -d '`')
status=0
for s in "${stages[@]}"; do
    printf '%s\n' "${documented[@]}" | grep -qx "$s" ||
        { echo "FAIL: stage $s has no row in docs/checks.md"; status=1; }
done
for d in "${documented[@]}"; do
    printf '%s\n' "${stages[@]}" | grep -qx "$d" ||
        { echo "FAIL: docs/checks.md has a row for $d, which scripts/test does not run"; status=1; }
done
[[ $status == 0 ]] && echo "ok: the ${#stages[@]} stages of scripts/test are those of docs/checks.md"
exit "$status"
