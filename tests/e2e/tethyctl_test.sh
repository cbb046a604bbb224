#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The peer tool against the simulated appliance: every tethyctl command over the real link,
# its output and exit status, and what it made the device do (records, files, restarts,
# reboots); failure replies (exit 1) and a daemon that does not answer (exit 2).
source "$(dirname "$0")/lib.sh"

CTL=$TETHY_BUILD_DIR/tethyctl/tethyctl
[[ -x $CTL ]] || fail "no tethyctl in $TETHY_BUILD_DIR"
WORK=$(mktemp -d)
e2e_on_exit "rm -rf '$WORK'"

# peer_start [start options]: an appliance whose peer end is left to tethyctl (no capture
# reader on it); sets APP, APP_DIR, PEER like app_start.
peer_start() {
    APP=e2e-$E2E_NAME-$$-${#E2E_APPS[@]}
    PEER=$("$APPLIANCE" start --name "$APP" "$@") || fail "the appliance did not start"
    E2E_APPS+=("$APP")
    APP_DIR=$("$APPLIANCE" dir "$APP")
}

# ctl ARGS...: one tethyctl run on the peer end; sets CTL_OUT, CTL_ERR and CTL_STATUS.
ctl() {
    CTL_OUT=$("$CTL" --device "$PEER" "$@" 2>"$WORK/ctl.err")
    CTL_STATUS=$?
    CTL_ERR=$(<"$WORK/ctl.err")
}

# ctl_is STATUS OUTPUT ARGS...: tethyctl prints exactly OUTPUT, nothing on stderr, and exits
# with STATUS.
ctl_is() {
    local status=$1 want=$2
    shift 2
    ctl "$@"
    assert_eq "$want" "$CTL_OUT" "output of tethyctl $*"
    assert_eq "" "$CTL_ERR" "stderr of tethyctl $*"
    assert_eq "$status" "$CTL_STATUS" "exit status of tethyctl $*"
}

# Bytes the daemon has sent over the link so far, from the link's own traffic log.
wire_from_daemon() {
    awk '/^< / { for (i = 1; i <= NF; i++) if (sub(/^length=/, "", $i)) n += $i }
         END { print n + 0 }' "$APP_DIR/wire.log"
}

gadget_config() {
    app_exec cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration
}

# Values unlike the defaults, so each fact is seen to come from the device.
peer_start --set RK_VERSION=2.4.0.7 --set RK_MODEL=RV1126B-CAM --set CPU_SERIAL=5e0c7a91d2f34b08 \
    --set WLAN_MAC=02:1a:4f:c3:7e:90 --set LT7911_FW=v2.0.1 \
    --set UPDATE=apply --set UPDATE_VERSION=2.4.0.8
daemon_wait_ready 0

note "device facts: one request each, the reply's members as key: value lines"
facts=(
    alive $'1002 alive ok'
    cmd-version $'3002 cmd-version ok\nUARTCMD_VER: v1.11'
    version $'1802 version ok\nRK_VERSION: 2.4.0.7'
    fw-version $'1802 version ok\nRK_VERSION: 2.4.0.7'
    model $'1902 model ok\nRK_MODEL: RV1126B-CAM'
    serial $'2102 serial ok\nSerialNum: 5e0c7a91d2f34b08'
    mac $'2002 mac ok\nMAC_ADDR: 02:1a:4f:c3:7e:90'
    lt7911-version $'2202 lt7911-version ok\nLT7911_VER: v2.0.1\\n'
    adb-state $'1712 adb-state ok\nusb_adb: true'
    upgrade-state $'2402 upgrade-state ok'
    sync $'1402 sync ok'
)
for ((i = 0; i < ${#facts[@]}; i += 2)); do
    ctl_is 0 "${facts[i + 1]}" "${facts[i]}"
done

note "monitor: the link's own capture of those requests, decoded both ways"
ctl monitor --capture "$APP_DIR/wire.log"
assert_eq 0 "$CTL_STATUS" "exit status of monitor"
assert_eq "" "$CTL_ERR" "stderr of monitor"
assert_in_order "monitor of the capture" "$(sed 's/^[0-9][^ ]* //' <<<"$CTL_OUT")" \
    "> 1001 alive" "< 1002 alive ok" "> 3001 cmd-version" "< 3002 cmd-version ok" \
    "    UARTCMD_VER: v1.11" "> 1901 model" "< 1902 model ok" "    RK_MODEL: RV1126B-CAM"

note "--json and the short options"
CTL_OUT=$("$CTL" -d "$PEER" -t 5 --json mac)
assert_eq '{"code":2002,"command":"mac","status":"ok","members":{"MAC_ADDR":"02:1a:4f:c3:7e:90"}}' \
    "$CTL_OUT" "tethyctl --json mac"

note "failure replies exit 1: no pair data yet, a version file without RK_VERSION"
ctl_is 1 "3203 pair-data fail" pair-data
app_exec sh -c 'cp /etc/version /etc/version.good && sed -i /RK_VERSION=/d /etc/version'
ctl_is 1 "1803 version fail" version
ctl_is 0 $'1902 model ok\nRK_MODEL: RV1126B-CAM' model
app_exec mv /etc/version.good /etc/version

note "led updating and led fail reach the LED owner"
led=$(mark led.log)
ctl_is 0 "2902 led ok" led updating
ctl_is 0 "3102 led ok" led fail
wait_line led.log "$led" '^25$' 10
assert_eq $'21\n25' "$(lines_since led.log "$led")" "LED states of led updating, led fail"

note "update-failed: logged and shown on the LED, and the daemon sends nothing back"
led=$(mark led.log)
log=$(mark syslog.log)
sent=$(wire_from_daemon)
ctl_is 0 "" update-failed 1221
wait_line syslog.log "$log" 'Update failed\. error code:1221$' 10
wait_line led.log "$led" '^25$' 10
# The daemon handles one request at a time: anything it said about 1221 comes before 1002.
# update-failed confirmed it with a keep-alive (one 1002), alive has its own.
ctl_is 0 "1002 alive ok" alive
sent_alive() { [[ $(wire_from_daemon) -ge $((sent + 4)) ]]; }
wait_for 10 "the replies to both keep-alives in the link's log" sent_alive
assert_eq $((sent + 4)) "$(wire_from_daemon)" "bytes the daemon sent for update-failed and alive"

note "requests without reply back to back: each one read alone, the keep-alive after them too"
log=$(mark syslog.log)
for code in 1211 1221 1231; do
    ctl_is 0 "" update-failed "$code"
done
ctl_is 0 "1002 alive ok" alive
expect_log "the three failures, each on its own" "$log" \
    "notice Update failed. error code:1211" "notice Update failed. error code:1221" \
    "notice Update failed. error code:1231"
assert_eq 0 "$(daemon_log "$log" | grep -c 'dataReceivedOld')" "requests read as old-protocol text"

note "the port's settings are as found after a run; ports lists the appliance's pty"
settings=$(stty -F "$PEER" -g)
ctl_is 0 "1002 alive ok" alive
assert_eq "$settings" "$(stty -F "$PEER" -g)" "settings of the port after tethyctl"
mkdir -p "$WORK/no-ports/sys/class/tty"
CTL_OUT=$(TETHYCTL_SYSROOT=$WORK/no-ports "$CTL" --device "$PEER" ports 2>"$WORK/ctl.err")
assert_eq "$PEER -> $(readlink -f "$PEER")  pty" "$CTL_OUT" "ports with the appliance's pty only"
assert_eq "" "$(cat "$WORK/ctl.err")" "stderr of ports"
CTL_OUT=$(TETHYCTL_SYSROOT=$WORK/no-ports TETHY_DEVICE='' "$CTL" ports 2>"$WORK/ctl.err")
assert_eq "" "$CTL_OUT" "ports on a system without any"
assert_eq "tethyctl: no serial ports found" "$(cat "$WORK/ctl.err")" "stderr of ports without any"

note "pair with the key from \$TETHY_PSK; the pair data hide it unless --show-secrets"
e2e_secret "Tide#Pool42" "Reef#Key7"
TETHY_PSK='Tide#Pool42' ctl_is 0 "1102 pair ok" \
    pair --essid 'Lab "5G"' --wifisec wpa2psk/aes --target 10.0.0.2
pair_data=$'3202 pair-data ok\nWIFISSID: Lab "5G"\nWIFISEC: wpa2psk/aes\nWIFIPWD: %s\nTARGETADDR: 10.0.0.2'
# shellcheck disable=SC2059
ctl_is 0 "$(printf "$pair_data" '(hidden)')" pair-data
# shellcheck disable=SC2059
ctl_is 0 "$(printf "$pair_data" 'Tide#Pool42')" --show-secrets pair-data

note "pair with the key from --psk-file (its first line), then auto-present"
printf 'Reef#Key7\nsecond line\n' >"$WORK/psk"
chmod 600 "$WORK/psk"
ctl_is 0 "1102 pair ok" pair --essid Field --wifisec wpa2psk/aes --target cam-7.local \
    --psk-file "$WORK/psk" --auto-present on
ctl_is 0 $'3202 pair-data ok\nWIFISSID: Field\nWIFISEC: wpa2psk/aes\nWIFIPWD: Reef#Key7\nTARGETADDR: cam-7.local\nAUTO_PRESENTING: on' \
    --show-secrets pair-data
ctl_is 0 "3302 auto-present ok" auto-present off
ctl_is 0 $'3202 pair-data ok\nWIFISSID: Field\nWIFISEC: wpa2psk/aes\nWIFIPWD: (hidden)\nTARGETADDR: cam-7.local\nAUTO_PRESENTING: off' \
    pair-data

note "raw: any code and payload, the bytes and the decoded reply"
ctl_is 0 $'bytes: ba 0b 23 7b 22 55 41 52 54 43 4d 44 5f 56 45 52 22 3a 22 76 31 2e 31 31 22 7d\n3002 cmd-version ok\nUARTCMD_VER: v1.11' \
    raw 0x0bb9 '#{}'

note "legacy: an old-protocol pairing as bare JSON text"
ctl_is 0 "reply: pair,pair_success" legacy '{"essid":"Old","wifisec":"none","target_addr":"10.0.0.9"}#'
ctl_is 0 $'3202 pair-data ok\nWIFISSID: Old\nWIFISEC: none\nKEYMGMT: NONE\nTARGETADDR: 10.0.0.9' pair-data

note "set-serial writes vendor storage verbatim; a failing write exits 1"
# shellcheck disable=SC2016 # the text is meant literally
ctl_is 0 "2112 set-serial ok" set-serial 'SN 0042;$(id)'
assert_eq $'VENDOR_SN_ID\tstring\tSN 0042;$(id)' "$(cat "$APP_DIR/sim/vendor_storage")" \
    "vendor storage after set-serial"
app_set VENDOR_STORAGE_STATUS=1
ctl_is 1 "2113 set-serial fail" set-serial SN-0043
app_set VENDOR_STORAGE_STATUS=0
assert_eq $'VENDOR_SN_ID\tstring\tSN 0042;$(id)' "$(cat "$APP_DIR/sim/vendor_storage")" \
    "vendor storage after a failed write"

note "dp-check with DP present: the main application is killed, LED 26"
app_exec sh -c 'echo 1 >/sys/bus/i2c/devices/2-002b/rx_hdp'
app_exec pidof Zelk >/dev/null || fail "Zelk is not running before dp-check"
led=$(mark led.log)
ctl_is 0 "2802 dp-check ok" dp-check
app_exec pidof Zelk >/dev/null && fail "Zelk still runs after dp-check"
wait_line led.log "$led" '^26$' 10

note "lt7911-upgrade from a checksum list put into the shared image; upgrade-state follows it"
head -c 4096 /dev/urandom >"$WORK/lt.bin"
(cd "$WORK" && md5sum lt.bin >lt.md5)
"$APPLIANCE" ums-put "$APP" "$WORK/lt.bin" "$WORK/lt.md5" || fail "ums-put failed"
app_set LT7911_RELEASE=lt7911-go LT7911_NEW_FW=v2.1.0
calls=$(mark calls.log)
ctl_is 0 "2302 lt7911-upgrade ok" lt7911-upgrade --name lt.md5 --version 2.1.0
ctl_is 3 "2404 upgrade-state running" upgrade-state
touch "$APP_DIR/sim/lt7911-go"
upgrade_over() { ctl upgrade-state; [[ $CTL_STATUS != 3 ]]; }
wait_for 30 "the upgrade to end" upgrade_over
assert_eq "2402 upgrade-state ok" "$CTL_OUT" "upgrade-state after the flash"
assert_eq 0 "$CTL_STATUS" "exit status of upgrade-state after the flash"
ctl_is 0 $'2202 lt7911-version ok\nLT7911_VER: v2.1.0\\n' lt7911-version
assert_match $'(^|\n)lt7911d_update\t/dev/i2c-4 lt\\.bin\ttethyd(\n|$)' "$(calls_since "$calls")" \
    "the flashing tool's call"

note "usb --keep-daemon (1701): the gadget restarts, the same daemon stays"
pid=$(daemon_pid)
calls=$(mark calls.log)
ctl_is 0 "1702 usb ok" usb --adb off --keep-daemon
wait_line calls.log "$calls" $'^S40usbdevice\\.sh\trestart\t' 10
gadget_is_acm() { [[ $(gadget_config) == acm ]]; }
wait_for 10 "the gadget without adb" gadget_is_acm
assert_eq "$pid" "$(daemon_pid)" "daemon after 1701"
daemon_alive || fail "the daemon is gone after 1701"
# Its port is closed now; the bench restarts it.
out=$(mark tethyd.log)
app_exec /etc/init.d/S41_tethyd restart || fail "cannot restart the daemon"
daemon_wait_ready "$out"
ctl_is 0 $'1712 adb-state ok\nusb_adb: false' adb-state
assert_eq $'S40usbdevice.sh\trestart\ttethyd\nS41_tethyd\trestart\tbench' "$(calls_since "$calls")" \
    "device scripts run for 1701"

note "usb --adb on (1501): gadget and daemon restart, the new daemon answers"
pid=$(daemon_pid)
calls=$(mark calls.log)
out=$(mark tethyd.log)
ctl_is 0 "1502 usb ok" usb --adb on
wait_for 30 "the daemon to be restarted" new_daemon_since "$pid"
daemon_wait_ready "$out"
ctl_is 0 $'1712 adb-state ok\nusb_adb: true' adb-state
assert_eq $'S40usbdevice.sh\trestart\ttethyd\nS41_tethyd\trestart\ttethyd' "$(calls_since "$calls")" \
    "device scripts run for 1501"

note "reboot: answered, then the appliance boots again and the daemon answers"
boots=$(app_boots)
out=$(mark tethyd.log)
ctl_is 0 "1302 reboot ok" reboot
app_wait_boot $((boots + 1))
daemon_wait_ready "$out"
ctl_is 0 "1002 alive ok" alive

note "update: accepted, the device updates and reboots, update-result hears the outcome"
boots=$(app_boots)
out=$(mark tethyd.log)
sent=$(wire_from_daemon)
ctl_is 0 "1204 update accepted" update
app_wait_boot $((boots + 1))
daemon_wait_ready "$out"
# The report comes while no one has the port open: it waits there for update-result.
sent_report() { [[ $(wire_from_daemon) -ge $((sent + 4)) ]]; }
wait_for 30 "the update report in the link's log" sent_report
ctl_is 0 "1202 update ok" --timeout 10 update-result
ctl_is 0 $'1802 version ok\nRK_VERSION: 2.4.0.8' version
result_gone() { app_exec test ! -e /userdata/cfg/.rUpdateCfg; }
wait_for 10 "the update result file to be removed" result_gone

note "a stopped daemon: no reply, exit 2 once the --timeout has passed"
app_exec /etc/init.d/S41_tethyd stop || fail "cannot stop the daemon"
started=$(now_ms)
ctl --timeout 2 alive
took=$(($(now_ms) - started))
assert_eq 2 "$CTL_STATUS" "exit status of alive without a daemon"
assert_eq "" "$CTL_OUT" "output of alive without a daemon"
assert_eq "tethyctl: no reply to 1001 (alive) within 2 s on $PEER" "$(head -n 1 <<<"$CTL_ERR")" \
    "stderr of alive without a daemon"
assert_match "whether tethyd runs" "$CTL_ERR" "what to check after a time-out"
[[ $took -ge 2000 && $took -lt 5000 ]] || fail "alive without a daemon took $took ms (timeout 2 s)"

e2e_pass
