#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Power cuts on the emulated board: N times, a pairing (1101), an auto-present change (3301)
# or an adb switch (1501, 1701) is sent and qemu is killed at a random moment of it; the disk
# is checked on the host and the board boots again. Each time target.ini and
# /etc/init.d/.usb_config must hold the old or the new content, complete; the file system,
# its journal replayed, must pass e2fsck -fn; no key but the current one may be left in a
# file reachable on /userdata.
#
#   powercut_test.sh [N]     N cuts (default $TETHY_POWERCUT_N, else 4); seed $TETHY_POWERCUT_SEED
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
# shellcheck source=tests/e2e/lib.sh
source "$top/tests/e2e/lib.sh"
set -e
board=$top/scripts/board
ctl_bin=${TETHY_BUILD_DIR:-$top/build}/tethyctl/tethyctl
cuts=${1:-${TETHY_POWERCUT_N:-4}}
seed=${TETHY_POWERCUT_SEED:-$$}
name=powercut-$$
work=$(mktemp -d)
state=${TETHY_BOARD_STATE:-/tmp/tethy-board}/$name
RANDOM=$seed

on_exit() {
    local status=$?
    if [[ -d $state ]]; then
        if [[ $status -ne 0 ]]; then
            echo "--- console (tail)" >&2
            tail -n 30 "$state/console.log" >&2 2>/dev/null || true
        fi
        "$board" stop "$name" || status=1
    fi
    [[ -z ${sender:-} ]] || kill "$sender" 2>/dev/null || true
    rm -rf "$work"
    exit "$status"
}
trap on_exit EXIT

[[ -x $ctl_bin ]] || fail "no tethyctl in $(dirname "$ctl_bin") (scripts/build)"
[[ $cuts =~ ^[0-9]+$ ]] || fail "bad number of cuts: $cuts"
command -v e2fsck >/dev/null || fail "e2fsck is missing (run scripts/setup)"

gx() { "$board" exec "$name" -- "$@"; }
ctl() { "$ctl_bin" --device "$(readlink "$state/peer")" "$@" >/dev/null 2>&1; }
answers() { ctl --timeout 2 alive; }
ini() { gx cat /userdata/cfg/target.ini 2>/dev/null || echo "(none)"; }
tokens() { gx cat /etc/init.d/.usb_config 2>/dev/null || echo "(none)"; }
paired_ini() { # paired_ini KEY TARGET: what a pairing writes
    printf 'WIFISSID="pc"\nWIFISEC="wpa2psk/aes"\nWIFIPWD="%s"\nTARGETADDR="%s"' "$1" "$2"
}
key_of() { sed -n 's/^WIFIPWD="\(.*\)"$/\1/p' <<<"$1"; }

note "boot, pair once, adb on (seed $seed, $cuts cuts)"
"$board" start --name "$name" >/dev/null
wait_for 60 "first reply" answers
keys=()
key=K0x$RANDOM$RANDOM
keys+=("$key")
TETHY_PSK=$key ctl pair --essid pc --wifisec wpa2psk/aes --target 10.0.0.1 ||
    fail "the first pairing failed"
ini_now=$(paired_ini "$key" 10.0.0.1)
assert_eq "$ini_now" "$(ini)" "target.ini after the first pairing"
ctl usb --adb on --keep-daemon || fail "adb on failed"
wait_for 60 "a reply after adb on" answers
adb_on=$'usb_acm_en\nusb_adb_en'
adb_off=usb_acm_en
usb_now=$(tokens)
assert_eq "$adb_on" "$usb_now" ".usb_config after adb on"

declare -A kinds=() outcomes=()
boot_ms_total=0
# send KIND ARG: the request, in the background of the cut.
send() {
    local device
    device=$(readlink "$state/peer")
    case $1 in
        1101) TETHY_PSK=$2 "$ctl_bin" --device "$device" pair --essid pc --wifisec wpa2psk/aes \
            --target "$3" ;;
        3301) "$ctl_bin" --device "$device" auto-present "$2" ;;
        1501) "$ctl_bin" --device "$device" usb --adb "$2" ;;
        1701) "$ctl_bin" --device "$device" usb --adb "$2" --keep-daemon ;;
    esac >/dev/null 2>&1
}
for ((i = 1; i <= cuts; i++)); do
    ini_new=$ini_now usb_new=$usb_now
    case $((RANDOM % 4)) in
        0)
            kind=1101 key=K${i}x$RANDOM$RANDOM target=10.0.$((i % 250)).1
            keys+=("$key")
            ini_new=$(paired_ini "$key" "$target")
            args=("$key" "$target")
            window=4500 # the pairing pauses 3 s between its steps
            ;;
        1)
            kind=3301 value=$((i % 2))
            if grep -q '^AUTO_PRESENTING=' <<<"$ini_now"; then
                ini_new=$(sed "s/^AUTO_PRESENTING=.*/AUTO_PRESENTING=\"$value\"/" <<<"$ini_now")
            else
                ini_new=$ini_now$'\n'"AUTO_PRESENTING=\"$value\""
            fi
            args=("$value")
            window=1500
            ;;
        *)
            kind=1501 switch=on usb_new=$adb_on
            [[ $usb_now == "$adb_on" ]] && switch=off usb_new=$adb_off
            ((RANDOM % 2)) && kind=1701
            args=("$switch")
            window=2500 # the reply waits a second, then the gadget restarts
            ;;
    esac
    kinds[$kind]=$((${kinds[$kind]:-0} + 1))
    delay=$((RANDOM % window))
    send "$kind" "${args[@]}" &
    sender=$!
    # The cut's moment, chosen at random within the request: there is no condition to wait for.
    sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
    started=$(now_ms)
    # The cut: qemu killed; the disk as it was left is kept for the check below.
    "$board" powercut "$name" --keep "$work/cut.img" >/dev/null ||
        fail "cut $i ($kind after $delay ms): the board did not boot again"
    boot_ms_total=$((boot_ms_total + $(now_ms) - started))
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    sender=
    # The file system as the cut left it, its journal replayed, has no error.
    e2fsck -E journal_only -y "$work/cut.img" >"$work/e2fsck.log" 2>&1 || true
    e2fsck -fn "$work/cut.img" >>"$work/e2fsck.log" 2>&1 ||
        { cat "$work/e2fsck.log" >&2; fail "cut $i ($kind after $delay ms): e2fsck -fn"; }

    wait_for 60 "a reply after cut $i" answers
    got_ini=$(ini) got_usb=$(tokens)
    if [[ $got_ini == "$ini_new" ]]; then
        outcome=new
    elif [[ $got_ini == "$ini_now" ]]; then
        outcome=old
    else
        fail "cut $i ($kind after ${delay} ms): target.ini is neither old nor new: [$got_ini]"
    fi
    [[ $got_usb == "$usb_now" || $got_usb == "$usb_new" ]] ||
        fail "cut $i ($kind after ${delay} ms): .usb_config is neither old nor new: [$got_usb]"
    [[ $got_usb == "$usb_new" && $usb_new != "$usb_now" ]] && outcome=new
    outcomes[$outcome]=$((${outcomes[$outcome]:-0} + 1))
    ini_now=$got_ini usb_now=$got_usb

    # No key but the current one in a reachable file.
    current=$(key_of "$ini_now")
    printf '%s\n' "${keys[@]}" | grep -vxF "$current" >"$work/old-keys" || true
    if [[ -s $work/old-keys ]]; then
        # Keys are letters and digits: safe as words of the guest's command.
        gx sh -c "printf '%s\n' $(tr '\n' ' ' <"$work/old-keys") >/tmp/old-keys"
        found=$(gx sh -c 'grep -rlF -f /tmp/old-keys /userdata 2>/dev/null' || true)
        [[ -z $found ]] || fail "cut $i: an old key is still in $found"
    fi
    echo "cut $i: $kind after ${delay} ms, $outcome"
done

note "a clean power-off; the disk as it was left"
"$board" exec "$name" -- busybox poweroff >/dev/null 2>&1 || true
wait_until 60 eval '! "$board" list | grep -q "^$name running"' || fail "no power-off"
e2fsck -fn "$state/userdata.img" >"$work/e2fsck.log" 2>&1 ||
    { cat "$work/e2fsck.log" >&2; fail "e2fsck -fn of /userdata after the cuts"; }
summary="$cuts cuts ("
for k in 1101 3301 1501 1701; do summary+="$k: ${kinds[$k]:-0}, "; done
summary="${summary%, }); old content after ${outcomes[old]:-0}, new after ${outcomes[new]:-0};"
summary+=" boot-time e2fsck reports: $(grep -ac 'rcS: e2fsck' "$state/console.log" || true);"
summary+=" mean cut-to-boot $((cuts > 0 ? boot_ms_total / cuts : 0)) ms"
echo "powercut: $summary"
