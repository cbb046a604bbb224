#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Buildroot image under qemu-system-aarch64, driven from the host as a peer would over the
# real USB CDC-ACM gadget: boot through the real rcS, the gadget script, the session bus, the
# LED owner and the service script; the LED states the owner saw on the board's bus, in order;
# the LT7911 upgrade from the shared image; USB switching that really rebuilds the gadget; then
# the conformance suite with --destructive --board over the same link (every request code of
# the command table and old-protocol text, each reply checked; the firmware update across its
# reboot; what survives a reboot); a stop that leaves nothing behind. Then the measurement that
# scripts/board writes.
#
# Link recovery: after 1701 the daemon must open its port again once the gadget is back.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
# shellcheck source=tests/e2e/lib.sh
source "$top/tests/e2e/lib.sh"
set -e
board=$top/scripts/board
build_dir=${TETHY_BUILD_DIR:-$top/build}
ctl_bin=$build_dir/tethyctl/tethyctl
image=${TETHY_BOARD_DIR:-$top/build-board}
name=test-$$
work=$(mktemp -d)
state=${TETHY_BOARD_STATE:-/tmp/tethy-board}/$name
gadget=/sys/kernel/config/usb_gadget/rockchip

# The board is no simulated appliance: its own exit handler shows the guest's records.
on_exit() {
    local status=$?
    if [[ -d $state ]]; then
        if [[ $status -ne 0 ]]; then
            echo "--- console (tail)" >&2
            tail -n 40 "$state/console.log" >&2 2>/dev/null || true
            echo "--- guest syslog (tail)" >&2
            TETHY_BOARD_EXEC_SECONDS=10 "$board" exec "$name" -- tail -n 40 /var/log/messages >&2 ||
                true
            echo "--- LED owner's record" >&2
            TETHY_BOARD_EXEC_SECONDS=10 "$board" exec "$name" -- cat /userdata/.board/led.log >&2 ||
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
# peer_is STATUS OUTPUT ARGS...: tethyctl prints OUTPUT and exits with STATUS. A reply left
# over from a request made while the daemon was away may come first; tethyctl says so on
# stderr and skips it.
peer_is() {
    local want_status=$1 want=$2 out err status=0
    shift 2
    out=$("$ctl_bin" --device "$peer" "$@" 2>"$work/ctl.err") || status=$?
    err=$(grep -v -e 'ignored a reply that was not asked for' \
        -e 'was not asked for was waiting in the port' "$work/ctl.err" || true)
    [[ $status -eq $want_status && $out == "$want" && -z $err ]] ||
        fail "tethyctl $*: status $status, output [$out], errors [$err]; expected $want_status [$want]"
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
led_states() { gx cat /userdata/.board/led.log; }
led_count_is() { [[ $(led_states | wc -l) -eq $1 ]]; }

note "boot through rcS, S40usbdevice.sh, the session bus, the LED owner and S41_tethyd"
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
assert_match "^DBUS_SESSION_BUS_ADDRESS='unix:[^']+'; export DBUS_SESSION_BUS_ADDRESS$" \
    "$(gx cat /tmp/dbus_env)" "the session bus named in /tmp/dbus_env"
assert_eq "" "$(led_states)" "LED states before any request"

note "LED states on the board's session bus: 2901, 3101, a pairing, 2801"
# Each request's signal goes through dbus-launch and /tmp/dbus_env to the LED owner, which
# records the state codes in the order they came.
peer_is 0 "2902 led ok" led updating
wait_for 20 "the LED owner's record of 2901" led_count_is 1
peer_is 0 "3102 led ok" led fail
wait_for 20 "the LED owner's record of 3101" led_count_is 2
# A key with "#" in it: target.ini on the persistent /userdata, mode 0600.
TETHY_PSK='Tide#Pool42' peer_is 0 "1102 pair ok" \
    pair --essid 'Lab "5G"' --wifisec wpa2psk/aes --target 10.0.0.2
ini=$'WIFISSID="Lab \\"5G\\""\nWIFISEC="wpa2psk/aes"\nWIFIPWD="Tide#Pool42"\nTARGETADDR="10.0.0.2"'
assert_eq "$ini" "$(gx cat /userdata/cfg/target.ini)" "target.ini"
assert_eq 600 "$(gx stat -c %a /userdata/cfg/target.ini)" "mode of target.ini"
wait_for 20 "the LED owner's record of the pairing" led_count_is 4
# No HDP on the bridge: DisplayPort is not supported; the LED shows the check all the same.
peer_is 1 "2803 dp-check fail" dp-check
wait_for 20 "the LED owner's record of 2801" led_count_is 5
assert_eq $'21\n25\n20\n23\n26' "$(led_states)" "LED states, in order (the pairing: 20 pairing, 23 paired)"

note "pair data and the auto-present setting"
peer_is 0 $'3202 pair-data ok\nWIFISSID: Lab "5G"\nWIFISEC: wpa2psk/aes\nWIFIPWD: Tide#Pool42\nTARGETADDR: 10.0.0.2' \
    --show-secrets pair-data
peer_is 0 "3302 auto-present ok" auto-present 1
assert_match '(^|'$'\n'')AUTO_PRESENTING="1"('$'\n''|$)' "$(gx cat /userdata/cfg/target.ini)" \
    "auto-present in target.ini"

note "set-serial reaches the vendor_storage stand-in as six arguments and reads back"
# shellcheck disable=SC2016 # meant literally
peer_is 0 "2112 set-serial ok" set-serial 'SN 0042;$(id)'
# shellcheck disable=SC2016
assert_eq 'vendor_storage [-w] [VENDOR_SN_ID] [-t] [string] [-i] [SN 0042;$(id)]	/' \
    "$(gx cat /userdata/.board/calls.log)" "the stand-in's record"
# shellcheck disable=SC2016
assert_eq 'SN 0042;$(id)' "$(gx vendor_storage -r VENDOR_SN_ID)" "stored serial number"

note "old-protocol text"
peer_is 0 "reply: pair,pair_success" legacy '{"essid":"Old","wifisec":"none","target_addr":"10.0.0.9"}#'
peer_is 0 $'3202 pair-data ok\nWIFISSID: Old\nWIFISEC: none\nKEYMGMT: NONE\nTARGETADDR: 10.0.0.9' pair-data
ini=$(gx cat /userdata/cfg/target.ini)
wait_for 20 "the LED owner's record of the old-protocol pairing" led_count_is 7

note "update failures the peer reports (1211, 1221, 1231): no reply, the LED shows each"
# A request with no reply: tethyctl closes the pty at once, before qemu may have noticed it
# open, so the bench holds it open meanwhile.
exec 9<>"$peer"
n=7
for code in 1211 1221 1231; do
    peer_is 0 "" update-failed "$code"
    n=$((n + 1))
    wait_for 20 "the LED owner's record of $code" led_count_is "$n"
done
exec 9>&-
assert_eq $'21\n25\n20\n23\n26\n20\n23\n25\n25\n25' "$(led_states)" \
    "LED states, in order, after the old-protocol pairing and the update failures"

note "2301: the LT7911 stand-in flashes from the shared image (loop, vfat), 2401 follows"
gx sh -c 'mount /userdata/ums_shared.img /mnt/ums && cd /mnt/ums &&
    head -c 4096 /dev/urandom >lt.bin && md5sum lt.bin >lt.md5 && cd / && umount /mnt/ums' ||
    fail "cannot put a firmware file into the shared image"
calls=$(gx cat /userdata/.board/calls.log | wc -l)
peer_is 0 "2302 lt7911-upgrade ok" lt7911-upgrade --name lt.md5 --version 2.1.0
flashed() { gx cat /userdata/.board/calls.log | tail -n +$((calls + 1)) | grep -q '^lt7911d_update'; }
wait_for 30 "the LT7911 stand-in's call" flashed
assert_eq $'lt7911d_update [/dev/i2c-4] [lt.bin]\t/mnt/ums' \
    "$(gx cat /userdata/.board/calls.log | tail -n +$((calls + 1)) | grep '^lt7911d_update')" \
    "the LT7911 stand-in's call (device, firmware, working directory)"
upgrade_over() { "$ctl_bin" --device "$peer" upgrade-state >/dev/null 2>&1; }
wait_for 30 "2401 to answer 2402" upgrade_over
peer_is 0 "2402 upgrade-state ok" upgrade-state
unmounted() { ! gx sh -c 'grep -q " /mnt/ums " /proc/mounts'; }
wait_for 30 "the shared image unmounted after the upgrade" unmounted

note "the service script restarted from the console: a new daemon answers"
pid=$(daemon_on_port)
printf '/etc/init.d/S41_tethyd restart; echo "restart-status-$((40 + 2))-$?"\n' |
    "$board" console "$name" >/dev/null
restarted() { grep -aq 'restart-status-42-0' "$state/console.log"; }
wait_for 60 "end of the restart on the console" restarted
wait_for 30 "new daemon on the port" new_daemon "$pid"
peer_is 0 "1002 alive ok" alive
grep -aq 'Starting tethyd: OK' "$state/console.log" || fail "no start report on the console"
assert_eq "tethyd is running (pid $(daemon_on_port))" "$(gx /etc/init.d/S41_tethyd status)" \
    "status of the service"

note "1601 (adb on, the other code): the gadget is rebuilt, the daemon restarts"
pid=$(daemon_on_port)
peer_is 0 "1602 usb ok" usb --code 1601 --adb on
wait_for 60 "new daemon on the port after 1601" new_daemon "$pid"
peer_is 0 $'1712 adb-state ok\nusb_adb: true' adb-state

note "1501 (adb off): the gadget is rebuilt, the daemon restarts, the new one answers"
# With the old node still held open, the host side comes back under a new number: the
# relay has to find it.
holder=$(gx sh -c 'sleep 600 <>/dev/ttyACM0 >/dev/null 2>&1 & echo $!')
pid=$(daemon_on_port)
peer_is 0 "1502 usb ok" usb --adb off
wait_for 60 "new daemon on the port after 1501" new_daemon "$pid"
peer_is 0 $'1712 adb-state ok\nusb_adb: false' adb-state
assert_eq "acm" "$(configuration)" "configuration after adb off"
relay_node() { gx sh -c 'ls -l /proc/$(pidof board-relay)/fd' | sed -n 's|.* -> \(/dev/ttyACM.*\)|\1|p'; }
assert_eq /dev/ttyACM1 "$(relay_node)" "node the relay uses while ttyACM0 is held"
gx kill "$holder"

note "1701 (ums on): mass storage of the shared image, seen by the host side as a disk"
pid=$(daemon_on_port)
peer_is 0 "1702 usb ok" usb --ums on --keep-daemon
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
peer_is 0 "1002 alive ok" alive

note "the conformance suite, with the checks that change the device and a whole device's"
# Every command's reply, pairing and its failures, the old protocol, USB switching with the
# link's return, reboot, the update across its reboot with its report (the stand-in applies
# it: 1202), what survives a reboot. Boots after a reset are slow under emulation
# (docs/board.md): the suite waits up to 10 minutes for the link's return.
# The document's examples are left out here: they run on the simulated appliance
# (e2e.protocol_doc); the device shell serves the suite's 2301 workflow.
gx sh -c 'echo apply >/userdata/.board/update'
head -c 1024 /dev/urandom >"$work/lt7911.bin" # the board's flashing tool is a stand-in
PYTHONPATH=$build_dir/python "$build_dir/python/tethy-conformance" --device "$peer" --destructive \
    --board --device-shell "$board exec $name -- sh -c" --lt7911-firmware "$work/lt7911.bin" \
    -k "not example" --junit "$work/conformance.xml" ||
    fail "the conformance suite failed on the board"
assert_match $'(^|\n)xS99_checkUpdate \\[start\\]\t/' "$(gx cat /userdata/.board/calls.log)" \
    "the update script's call"
gone() { ! gx test -e /userdata/cfg/.rUpdateCfg; }
wait_for 30 "the result file gone once reported" gone
assert_eq 600 "$(gx stat -c %a /userdata/cfg/target.ini)" "mode of target.ini after the reboots"

note "stop powers off and leaves no qemu, pty or file"
read -r qpid _ <"$state/qemu.pid"
pty=$(readlink "$state/peer")
pty_born=$(stat -c %z "$pty")
"$board" stop "$name"
[[ ! -e $state ]] || fail "the board's state directory is still there"
# The same number may already belong to another program's new pty.
[[ ! -e $pty || $(stat -c %z "$pty" 2>/dev/null) != "$pty_born" ]] || fail "the pty $pty is still there"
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
