#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/target-sizes --check fails when a program is over its budget, and only then: board
# images of stand-in programs of chosen sizes around the Buildroot package's budgets.
set -uo pipefail
sizes=$(cd "$(dirname "$0")/../../../scripts" && pwd)/target-sizes
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
budget() { sed -n "s/.*\[buildroot\/$1\]=\([0-9]*\).*/\1/p" "$sizes"; }
tethyd_budget=$(budget tethyd) isptap_budget=$(budget isptap)
[[ -n $tethyd_budget && -n $isptap_budget ]] || { echo "FAIL: no Buildroot budgets in $sizes"; exit 1; }

fail=0
# check NAME TETHYD_BYTES ISPTAP_BYTES STATUS [TEXT]: a board image with programs of those
# sizes gives STATUS, and TEXT in what the check wrote.
check() {
    local name=$1 status=$4 text=${5:-} bin=$tmp/$1/output/target/usr/bin out got
    mkdir -p "$bin"
    [[ $2 == - ]] || truncate -s "$2" "$bin/tethyd"
    [[ $3 == - ]] || truncate -s "$3" "$bin/isptap"
    out=$("$sizes" --check --board "$tmp/$name" 2>&1)
    got=$?
    if [[ $got -ne $status ]]; then
        echo "FAIL: $name: status $got, expected $status: $out"
        fail=1
    elif [[ -n $text && $out != *"$text"* ]]; then
        echo "FAIL: $name: no \"$text\" in: $out"
        fail=1
    fi
}
check at-budget "$tethyd_budget" "$isptap_budget" 0 "budget $tethyd_budget"
check tethyd-over "$((tethyd_budget + 1))" 1000 1 \
    "buildroot tethyd is $((tethyd_budget + 1)) bytes, over its budget of $tethyd_budget"
check isptap-over 1000 "$((isptap_budget + 1))" 1 "buildroot isptap is $((isptap_budget + 1)) bytes, over"
check missing 1000 - 1 "no $tmp/missing/output/target/usr/bin/isptap"
if "$sizes" --board "$tmp/at-budget" >/dev/null 2>&1; then
    echo "FAIL: --board without --check was taken"
    fail=1
fi
[[ $fail -eq 0 ]] || exit 1
echo "ok: the budgets hold at their figure and fail one byte over"
