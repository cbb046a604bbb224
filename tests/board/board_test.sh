#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The aarch64 image under qemu-system-aarch64, driven from the host as a peer would: boot
# through the real rcS, the gadget script and the service script; device facts, a pairing,
# the serial number and old-protocol text over the real USB CDC-ACM gadget; a restart of the
# service from the console; USB switching that really rebuilds the gadget; a reboot; and a
# stop that leaves nothing behind. Then the measurement that scripts/board writes.
#
# Link recovery: after 1701 the daemon must open its port again once the gadget is back.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
board=$top/scripts/board
ctl_bin=${TETHY_BUILD_DIR:-$top/build}/tethyctl/tethyctl
image=${TETHY_BOARD_DIR:-$top/build-board}
name=test-$$
work=$(mktemp -d)
state=${TETHY_BOARD_STATE:-/tmp/tethy-board}/$name
gadget=/sys/kernel/config/usb_gadget/rockchip

# shellcheck source=tests/bin/wait-lib.sh
source "$top/tests/bin/wait-lib.sh"
note() { printf '\n--- %s\n' "$*"; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# wait_for SECONDS WHAT CMD...: polls CMD until it succeeds, fails the test at the deadline.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    wait_until "$seconds" "$@" || fail "no $what within ${seconds}s"
}
assert_eq() { [[ $1 == "$2" ]] || fail "$3: expected [$1], got [$2]"; }
assert_match() { [[ $2 =~ $1 ]] || fail "$3: [$2] does not match /$1/"; }

on_exit() {
    local status=$?
    if [[ -d $state ]]; then
        if [[ $status -ne 0 ]]; then
            echo "--- console (tail)" >&2
            tail -n 40 "$state/console.log" >&2 2>/dev/null || true
            echo "--- guest syslog (tail)" >&2
            TETHY_BOARD_EXEC_SECONDS=10 "$board" exec "$name" -- tail -n 40 /var/log/messages >&2 ||
                true
        fi
        "$board" stop "$name" || status=1
    fi
    rm -rf "$work"
    exit "$status"
}
trap on_exit EXIT

[[ -x $ctl_bin ]] || fail "no tethyctl in $(dirname "$ctl_bin") (scripts/build)"
[[ -r $image/initramfs.cpio.gz ]] || fail "no image in $image (scripts/board build)"

gx() { "$board" exec "$name" -- "$@"; }
# ctl_is OUTPUT ARGS...: tethyctl prints OUTPUT and exits 0. A reply left over from a request
# made while the daemon was away may come first; tethyctl says so on stderr and skips it.
ctl_is() {
    local want=$1 out err status=0
    shift
    out=$("$ctl_bin" --device "$peer" "$@" 2>"$work/ctl.err") || status=$?
    err=$(grep -v -e 'ignored a reply that was not asked for' \
        -e 'was not asked for was waiting in the port' "$work/ctl.err" || true)
    [[ $status -eq 0 && $out == "$want" && -z $err ]] ||
        fail "tethyctl $*: status $status, output [$out], errors [$err]; expected [$want]"
}
answers() { "$ctl_bin" --device "$peer" --timeout 2 alive >/dev/null 2>&1; }
# The daemon's PID once it holds the gadget's serial device open.
daemon_on_port() {
    gx sh -c 'p=$(pidof tethyd) && ls -l /proc/$p/fd | grep -q /dev/ttyGS0 && echo $p' 2>/dev/null
}
new_daemon() { # new_daemon OLD-PID: a different daemon is on the port
    local p
    p=$(daemon_on_port) && [[ $p != "$1" ]]
}
configuration() { gx cat "$gadget/configs/b.1/strings/0x409/configuration"; }

note "boot through rcS, S40usbdevice.sh and S41_tethyd; the daemon on the gadget's tty"
peer=$("$board" start --name "$name")
started=$(<"$state/started_ms")
wait_for 60 "first reply to 1001" answers
echo "first reply $(($(now_ms) - started)) ms after qemu started"
assert_eq "dummy_udc.0" "$(gx cat "$gadget/UDC")" "controller the gadget is bound to"
assert_eq "acm_adb" "$(configuration)" "configuration from /etc/init.d/.usb_config"
assert_eq "cdc_acm" "$(gx sh -c 'basename $(readlink /sys/class/tty/ttyACM0/device/driver)')" \
    "driver of the host side the relay uses"
pid=$(daemon_on_port) || fail "no daemon on /dev/ttyGS0"
assert_match "/tethyd /dev/ttyGS0 1500000$" "$(gx sh -c "tr '\\0' ' ' </proc/$pid/cmdline | sed 's/ $//'")" \
    "the daemon's command line (from /etc/default/tethyd)"
messages=$(gx cat /var/log/messages)
assert_match 'S40usbdevice: gadget bound as acm_adb.*tethyd\[[0-9]+\]: UART command version:v1\.11' \
    "$(tr '\n' ' ' <<<"$messages")" "the gadget came up before the daemon, both in syslog"

note "device facts over the USB link"
# adb has no function driver in this kernel: it is only a name in the configuration string,
# which is what the daemon reads.
facts=(
    alive $'1002 alive ok'
    cmd-version $'3002 cmd-version ok\nUARTCMD_VER: v1.11'
    version $'1802 version ok\nRK_VERSION: 1.0.0.12'
    model $'1902 model ok\nRK_MODEL: RV1126B'
    serial $'2102 serial ok\nSerialNum: 8a3f2c5d9e104b67'
    mac $'2002 mac ok\nMAC_ADDR: a4:7b:9d:01:2c:3e'
    adb-state $'1712 adb-state ok\nusb_adb: true'
)
for ((i = 0; i < ${#facts[@]}; i += 2)); do
    ctl_is "${facts[i + 1]}" "${facts[i]}"
done

note "pairing with \"#\" in the key; target.ini on the persistent /userdata, mode 0600"
# The image has no D-Bus: the LED signals of the pairing fail, and the daemon ignores that
# as on a device without the LED owner.
TETHY_PSK='Tide#Pool42' ctl_is "1102 pair ok" \
    pair --essid 'Lab "5G"' --wifisec wpa2psk/aes --target 10.0.0.2
ini=$'WIFISSID="Lab \\"5G\\""\nWIFISEC="wpa2psk/aes"\nWIFIPWD="Tide#Pool42"\nTARGETADDR="10.0.0.2"'
assert_eq "$ini" "$(gx cat /userdata/cfg/target.ini)" "target.ini"
assert_eq 600 "$(gx stat -c %a /userdata/cfg/target.ini)" "mode of target.ini"
ctl_is $'3202 pair-data ok\nWIFISSID: Lab "5G"\nWIFISEC: wpa2psk/aes\nWIFIPWD: Tide#Pool42\nTARGETADDR: 10.0.0.2' \
    --show-secrets pair-data

note "set-serial reaches the vendor_storage stand-in as six arguments"
# shellcheck disable=SC2016 # meant literally
ctl_is "2112 set-serial ok" set-serial 'SN 0042;$(id)'
# shellcheck disable=SC2016
assert_eq 'vendor_storage [-w] [VENDOR_SN_ID] [-t] [string] [-i] [SN 0042;$(id)]	/' \
    "$(gx cat /userdata/.board/calls.log)" "the stand-in's record"
# shellcheck disable=SC2016
assert_eq 'SN 0042;$(id)' "$(gx vendor_storage -r VENDOR_SN_ID)" "stored serial number"

note "old-protocol text"
ctl_is "reply: pair,pair_success" legacy '{"essid":"Old","wifisec":"none","target_addr":"10.0.0.9"}#'
ctl_is $'3202 pair-data ok\nWIFISSID: Old\nWIFISEC: none\nKEYMGMT: NONE\nTARGETADDR: 10.0.0.9' pair-data
ini=$(gx cat /userdata/cfg/target.ini)

note "the service script restarted from the console: a new daemon answers"
pid=$(daemon_on_port)
printf '/etc/init.d/S41_tethyd restart; echo "restart-status-$((40 + 2))-$?"\n' |
    "$board" console "$name" >/dev/null
restarted() { grep -aq 'restart-status-42-0' "$state/console.log"; }
wait_for 60 "end of the restart on the console" restarted
wait_for 30 "new daemon on the port" new_daemon "$pid"
ctl_is "1002 alive ok" alive
grep -aq 'Starting tethyd: OK' "$state/console.log" || fail "no start report on the console"
assert_eq "tethyd is running (pid $(daemon_on_port))" "$(gx /etc/init.d/S41_tethyd status)" \
    "status of the service"

note "1501 (adb off): the gadget is rebuilt, the daemon restarts, the new one answers"
# With the old node still held open, the host side comes back under a new number: the
# relay has to find it.
holder=$(gx sh -c 'sleep 600 <>/dev/ttyACM0 >/dev/null 2>&1 & echo $!')
pid=$(daemon_on_port)
ctl_is "1502 usb ok" usb --adb off
wait_for 60 "new daemon on the port after 1501" new_daemon "$pid"
ctl_is $'1712 adb-state ok\nusb_adb: false' adb-state
assert_eq "acm" "$(configuration)" "configuration after adb off"
relay_node() { gx sh -c 'ls -l /proc/$(pidof board-relay)/fd' | sed -n 's|.* -> \(/dev/ttyACM.*\)|\1|p'; }
assert_eq /dev/ttyACM1 "$(relay_node)" "node the relay uses while ttyACM0 is held"
gx kill "$holder"

note "1701 (ums on): mass storage of the shared image, seen by the host side as a disk"
pid=$(daemon_on_port)
ctl_is "1702 usb ok" usb --ums on --keep-daemon
disk_seen() {
    gx sh -c 'for d in /sys/block/sd*; do
        [ "$(cat $d/size)" = 8192 ] && readlink -f $d/device | grep -q /usb && exit 0; done; exit 1' 2>/dev/null
}
wait_for 60 "the shared image as a USB disk on the host side" disk_seen
assert_eq "acm_ums" "$(configuration)" "configuration after ums on"
assert_eq "$pid" "$(gx pidof tethyd)" "daemon after 1701 (it stays)"
link_back() { gx sh -c 'ls /dev/ttyACM* && ls -l /proc/$(pidof board-relay)/fd | grep -q ttyACM' >/dev/null; }
wait_for 30 "the re-enumerated host side, taken by the relay" link_back
wait_until 20 answers || fail "the daemon does not answer after 1701 (no link recovery)"
echo "link recovered after 1701: the same daemon answers"
ctl_is "1002 alive ok" alive

note "1301: the guest reboots, the daemon answers again, /userdata survives"
assert_eq 1 "$(gx cat /userdata/.board/boots)" "boots before the reboot"
ctl_is "1302 reboot ok" reboot
rebooted() { grep -aq 'tethy-board: boot 2 complete' "$state/console.log"; }
wait_for 120 "second boot" rebooted
wait_for 60 "reply after the reboot" answers
ctl_is "1002 alive ok" alive
assert_eq "$ini" "$(gx cat /userdata/cfg/target.ini)" "target.ini after the reboot"
assert_eq 600 "$(gx stat -c %a /userdata/cfg/target.ini)" "mode of target.ini after the reboot"
# shellcheck disable=SC2016
assert_eq 'SN 0042;$(id)' "$(gx vendor_storage -r VENDOR_SN_ID)" "serial number after the reboot"
assert_eq "acm_adb" "$(configuration)" "configuration after the reboot (persistent tokens)"

note "stop powers off and leaves no qemu, pty or file"
read -r qpid _ <"$state/qemu.pid"
pty=$(readlink "$state/peer")
"$board" stop "$name"
[[ ! -e $state ]] || fail "the board's state directory is still there"
[[ ! -e $pty ]] || fail "the pty $pty is still there"
if [[ -r /proc/$qpid/stat ]]; then
    st=$(<"/proc/$qpid/stat")
    st=${st##*) }
    [[ ${st:0:1} == Z ]] || fail "qemu (pid $qpid) still runs"
fi

note "measure: boot to first reply and the stripped sizes, written into a document"
printf '# Target\n\nkept\n\n<!-- board: begin -->\nold numbers\n<!-- board: end -->\n\nkept too\n' \
    >"$work/target.md"
"$board" measure --docs "$work/target.md" >/dev/null
doc=$(<"$work/target.md")
assert_match $'^# Target\n\nkept\n\n<!-- board: begin -->\n## Board under emulation' "$doc" "text before the section"
assert_match $'<!-- board: end -->\n\nkept too$' "$doc" "text after the section"
[[ $doc != *"old numbers"* ]] || fail "the old section was kept"
assert_match 'first reply \(1001 answered with 1002 over the USB link\) \| [0-9]+ ms' "$doc" \
    "boot-to-first-reply line"
assert_match 'tethyd, stripped \| [0-9]+ bytes' "$doc" "size line"
echo "board test passed"
