#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every command file of tethyd names in its first lines the codes it serves, and every code of
# the command table is named by exactly one of them, so a reader finds a command by its code.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
# The codes a file names: the four-digit numbers of its comment lines after the licence line,
# up to the first line that is no comment.
named() {
    awk 'NR == 1 { next } !/^\/\// { exit } { print }' "$1" | grep -o '\<[0-9]\{4\}\>' || true
}
fail=0
files=(tethyd/DataHandler.cpp tethyd/commands/*.cpp)
for f in "${files[@]}"; do
    case $f in
        # Outside the table: it serves every code the table does not have.
        tethyd/commands/OldProtocol.cpp) continue ;;
    esac
    if [[ -z $(named "$f") ]]; then
        echo "FAIL: $f names no code in its first lines"
        fail=1
    fi
done
mapfile -t codes < <(sed -n 's/^constexpr uint16_t k[A-Za-z0-9]* = \([0-9]\{4\}\);$/\1/p' protocol/Commands.h)
[[ ${#codes[@]} -gt 0 ]] || { echo "FAIL: no request codes found in protocol/Commands.h"; exit 1; }
for code in "${codes[@]}"; do
    owners=()
    for f in "${files[@]}"; do
        if named "$f" | grep -qx "$code"; then owners+=("$f"); fi
    done
    if [[ ${#owners[@]} -ne 1 ]]; then
        echo "FAIL: code $code is named by ${#owners[@]} command files: ${owners[*]:-none}"
        fail=1
    fi
done
[[ $fail -eq 0 ]] || exit 1
echo "ok: ${#codes[@]} codes, each named by one command file"
