#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A full /userdata on the emulated board: switching adb (1501, 1601, 1701 edit the persistent
# /etc/init.d/.usb_config, kept on /userdata), a pairing (1101) and the auto-present setting
# (3301) each answer their failure code and leave both files complete as they were; nothing
# is restarted. With space again, the same switch succeeds. Then a board without its
# /userdata disk: the boot says so in the system log, not only on the console.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
# shellcheck source=tests/e2e/lib.sh
source "$top/tests/e2e/lib.sh"
set -e
board=$top/scripts/board
ctl_bin=${TETHY_BUILD_DIR:-$top/build}/tethyctl/tethyctl
name=full-$$
state=${TETHY_BOARD_STATE:-/tmp/tethy-board}/$name

on_exit() {
    local status=$?
    if [[ -d $state ]]; then
        [[ $status -eq 0 ]] || tail -n 30 "$state/console.log" >&2 2>/dev/null || true
        "$board" stop "$name" || status=1
    fi
    exit "$status"
}
trap on_exit EXIT
[[ -x $ctl_bin ]] || fail "no tethyctl in $(dirname "$ctl_bin") (scripts/build)"

gx() { "$board" exec "$name" -- "$@"; }
peer_says() { # peer_says STATUS OUTPUT-ERE ARGS...
    local want_status=$1 want=$2 out status=0
    shift 2
    out=$("$ctl_bin" --device "$peer" "$@" 2>/dev/null) || status=$?
    [[ $status -eq $want_status && $out =~ $want ]] ||
        fail "tethyctl $*: status $status, output [$out]; expected $want_status [$want]"
}
answers() { "$ctl_bin" --device "$peer" --timeout 2 alive >/dev/null 2>&1; }
configuration() { gx cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration; }

note "a pairing and adb on, then /userdata filled to the last block"
peer=$("$board" start --name "$name")
wait_for 60 "first reply" answers
TETHY_PSK=Full1key peer_says 0 '^1102 ' pair --essid full --wifisec wpa2psk/aes --target 10.0.0.7
ini=$(gx cat /userdata/cfg/target.ini)
tokens=$(gx cat /etc/init.d/.usb_config)
assert_eq $'usb_acm_en\nusb_adb_en' "$tokens" ".usb_config before"
daemon=$(gx pidof tethyd)
gadget=$(configuration)
# As root, as the daemon: the blocks kept for root are taken too, and the last ones by small
# files, one block each, until not even one more fits.
gx sh -c 'mkdir /userdata/fill && cd /userdata/fill && dd if=/dev/zero of=big bs=4096 2>/dev/null
    i=0; while echo x >"$i" 2>/dev/null; do sync; i=$((i + 1)); done; sync' || true
gx sh -c 'echo x >/userdata/one-more' 2>/dev/null && fail "/userdata is not full"

note "each edit fails, is answered so, and leaves the files as they were"
peer_says 1 '^1503 ' usb --adb off
peer_says 1 '^1603 ' usb --adb off --code 1601
peer_says 1 '^1703 ' usb --adb off --keep-daemon
assert_eq "$tokens" "$(gx cat /etc/init.d/.usb_config)" ".usb_config after the failed switches"
TETHY_PSK=Full2key peer_says 1 '^1103 ' pair --essid other --wifisec wpa2psk/aes --target 10.0.0.8
peer_says 1 '^3303 ' auto-present 1
assert_eq "$ini" "$(gx cat /userdata/cfg/target.ini)" "target.ini after the failed edits"
assert_eq "$daemon" "$(gx pidof tethyd)" "the daemon (none restarted)"
assert_eq "$gadget" "$(configuration)" "the gadget (not rebuilt)"
assert_match 'USBCtrlFun - cannot edit /etc/init.d/.usb_config, the old tokens are kept' \
    "$(gx cat /var/log/messages)" "the daemon's log"

note "with space again the switch succeeds"
gx rm -r /userdata/fill
peer_says 0 '^1702 ' usb --adb off --keep-daemon
assert_eq usb_acm_en "$(gx cat /etc/init.d/.usb_config)" ".usb_config after adb off"
"$board" stop "$name"

note "no /userdata disk: the boot logs it"
peer=$("$board" start --name "$name" --no-userdata)
assert_match 'rcS: no /userdata disk' "$(gx cat /var/log/messages)" "the system log"
echo "full /userdata test passed"
