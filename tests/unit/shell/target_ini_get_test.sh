#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# target-ini-get, the reader of target.ini for device scripts, under the device's busybox ash
# and awk and under the host's shells and awk: hostile and long values come out byte for byte
# as text, one holding a NUL byte is refused alike everywhere, and nothing in them runs.
set -uo pipefail
reader=$(cd "$(dirname "$0")/../../../tethyd/tools" && pwd)/target-ini-get
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ran=$tmp/ran
mkdir "$tmp/busybox-awk"
ln -s "$(command -v busybox)" "$tmp/busybox-awk/awk"

# Values as a peer may have them stored (the daemon writes KEY="value" and a line feed, and a
# value holds anything but a line feed).
# shellcheck disable=SC2016 # the texts are meant literally
values=(
    "\$(touch $ran)"
    "\`touch $ran\`"
    "x\"; touch $ran; \""
    "'; touch $ran; '"
    "\"\$(touch $ran)\""
    'a;b|c&d>e<f'
    '\"\\\$HOME\`'
    '$HOME ${PATH} $1 $* *'
    '%s%n%% \n'
    '-n'
    '-e'
    $'a\rb\r'
    '  spaced  '
    'a=b="c"'
    '"'
    ''
    $'\xff\xfe\x01 \xc3\xa9'
    "$(head -c 70000 /dev/zero | tr '\0' 'v')"
    $'\r'
)
ini=$tmp/target.ini
: >"$ini"
for i in "${!values[@]}"; do printf 'V%d="%s"\n' "$i" "${values[i]}" >>"$ini"; done
printf '%s\n' 'DUP="first"' 'EAPPWX="other key"' 'DUP="last"' 'EAPPW="the key"' \
    'RAW=unquoted "inner"' ' LEADING="not a key line"' >>"$ini"
cp "$ini" "$tmp/name=with=equals"
# A NUL byte, as a pairing with the essid "nul\u0000byte" stores one; what follows it on its
# line must not pass for a line of its own (busybox awk ends a record there).
printf 'NUL="nul\0byte"\nAFTER="x\0EAPPW="forged"\nNEXT="after the NULs"\n' >"$tmp/nul.ini"

failed=0
check() { # check WHAT EXPECTED ACTUAL
    [[ $2 == "$3" ]] && return 0
    echo "FAIL ($run): $1: expected [$(printf %q "$2")], got [$(printf %q "$3")]"
    failed=1
}

# get [ARGS...]: the reader's output less its final line feed, and its status, as "out|status".
get() {
    local out status
    out=$(PATH=$path $shell "$reader" "$@" 2>/dev/null; echo "|$?")
    status=${out##*|}
    out=${out%|*}
    printf '%s|%s' "${out%$'\n'}" "$status"
}

runs=("busybox ash:busybox awk" "bash:host awk")
command -v dash >/dev/null && runs+=("dash:host awk")
for run in "${runs[@]}"; do
    shell=${run%%:*}
    path=$PATH
    [[ ${run#*:} == "busybox awk" ]] && path=$tmp/busybox-awk:$PATH
    for i in "${!values[@]}"; do
        check "value $i" "${values[i]}|0" "$(get "V$i" "$ini")"
    done
    check "the last line of a key" "last|0" "$(get DUP "$ini")"
    check "a key that starts another" "the key|0" "$(get EAPPW "$ini")"
    check "a value without quotes" 'unquoted "inner"|0' "$(get RAW "$ini")"
    check "a line that does not start with the key" "|1" "$(get LEADING "$ini")"
    check "a missing key" "|1" "$(get NOPE "$ini")"
    check "a file name with =" "the key|0" "$(get EAPPW "$tmp/name=with=equals")"
    for bad in "" "A-B" "\$(touch $ran)" "a b" "1A" "A=" "A\\"; do
        check "key [$bad]" "|2" "$(get "$bad" "$ini")"
    done
    check "a value holding a NUL byte" "|3" "$(get NUL "$tmp/nul.ini")"
    check "a key behind a NUL byte" "|1" "$(get EAPPW "$tmp/nul.ini")"
    check "a line after NUL bytes" "after the NULs|0" "$(get NEXT "$tmp/nul.ini")"
    check "the refusal's message" "target-ini-get: the value of NUL holds a NUL byte" \
        "$(PATH=$path $shell "$reader" NUL "$tmp/nul.ini" 2>&1)"
    check "no file" "|2" "$(get V0 "$tmp/none")"
    check "a directory" "|2" "$(get V0 "$tmp")"
    check "too many arguments" "|2" "$(get V0 "$ini" extra)"
done
if [[ -e $ran ]]; then
    echo "FAIL: a value ran as a command"
    failed=1
fi
[[ $failed == 0 ]] && echo "PASS: target-ini-get under ${runs[*]}"
exit "$failed"
