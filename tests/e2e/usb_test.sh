#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# USB gadget switching (1501, 1601, 1701) and the serial number (2111) over the real link:
# the gadget's function files, the gadget and daemon restarts, and what reaches vendor storage.
# The appliance boots with the acm function only, so switching adb on shows.
source "$(dirname "$0")/lib.sh"

gadget_config() {
    app_exec cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration
}
# The daemon PID runs no command (a shell or script it started).
no_children() { [[ -z $(app_exec sh -c "cat /proc/$1/task/*/children") ]]; }

app_start --set USB_CONFIG=usb_acm_en
daemon_wait_ready 0
pid=$(daemon_pid)
usb_tmp=$'usb_acm_en\n'
usb_persistent=$'usb_acm_en\n'

note "payloads without a usable switch: failure code, files unchanged, nothing restarted"
cases=(
    '1501|#{"usb_other":"true"}|1503'
    '1501|#{"usb_adb":true}|1503'
    '1601|#{"usb_ums":"TRUE"}|1603'
    '1701|{"usb_adb":"true"}|1703'
    '1501|#{"usb_adb":"on"}#{"usb_ums":""}|1503'
)
calls=$(mark calls.log)
for c in "${cases[@]}"; do
    IFS='|' read -r request payload reply <<<"$c"
    send_code "$request" "$payload"
    expect_code "$reply"
done
# Any restart would come before the daemon reads its next request.
send_code 1001
expect_code 1002
assert_eq "" "$(calls_since "$calls")" "device scripts run for rejected switches"
assert_file /tmp/.usb_config "$usb_tmp" "/tmp/.usb_config after rejected switches"
assert_file /etc/init.d/.usb_config "$usb_persistent" "/etc/init.d/.usb_config after rejected switches"
assert_eq "$pid" "$(daemon_pid)" "daemon after rejected switches"

note "2111 writes the serial number as one argument of vendor_storage, never through a shell"
# shellcheck disable=SC2016 # a command substitution the daemon must never run
hostile='SN 7 "a  b" '\''c'\'' $(touch /tmp/pwned); touch /tmp/pwned2 `touch /tmp/pwned3` \ & | > x'
serial_case() { # serial_case SERIAL vendor_storage-STATUS REPLY STORED-AFTERWARDS
    local sn=$1 status=$2 reply=$3 stored=$4 calls log
    app_set VENDOR_STORAGE_STATUS="$status"
    calls=$(mark calls.log)
    log=$(mark syslog.log)
    send_code 2111 "#{\"SerialNum\":\"$(json_escape "$sn")\"}"
    expect_code "$reply"
    assert_eq "vendor_storage	-w VENDOR_SN_ID -t string -i $(printf '%q' "$sn")	tethyd" \
        "$(calls_since "$calls")" "vendor_storage call for [$sn]"
    assert_in_order "log of 2111 [$sn]" "$(daemon_log_since "$log")" \
        "setSerNum - Get SerialNum $sn" \
        "setSerNum - run vendor_storage -w VENDOR_SN_ID -t string -i $sn"
    assert_eq "$stored" "$(app_exec vendor_storage -r VENDOR_SN_ID)" "stored serial number"
}
serial_case RV1126B-0001 0 2112 RV1126B-0001
serial_case "$hostile" 0 2112 "$hostile"
# A failed write answers 2113 and leaves the stored number as it was.
serial_case SN-REFUSED 1 2113 "$hostile"
app_set VENDOR_STORAGE_STATUS=0
app_exec sh -c '! ls -d /tmp/pwned* /x 2>/dev/null' || fail "the serial number ran a command"
note "without \"#\" nothing is written"
calls=$(mark calls.log)
send_code 2111 '{"SerialNum":"SN-NOHASH"}'
expect_code 2113
assert_eq "" "$(calls_since "$calls")" "device tools run for a serial number without \"#\""

note "1501 adb on: 1502, then the gadget and the daemon restart; the new daemon reports adb"
send_code 1711
expect_message 1712 '#{"usb_adb":"false"}'
calls=$(mark calls.log)
out=$(mark tethyd.log)
log=$(mark syslog.log)
send_code 1501 '#{"usb_adb":"true"}'
expect_code 1502
wait_for 30 "the daemon to be restarted" new_daemon_since "$pid"
daemon_wait_ready "$out"
send_code 1711
expect_message 1712 '#{"usb_adb":"true"}'
expect_silence
assert_eq $'S40usbdevice.sh\trestart\ttethyd\nS41_tethyd\trestart\ttethyd' \
    "$(calls_since "$calls")" \
    "device scripts run for 1501"
assert_in_order "log of 1501" "$(daemon_log_since "$log")" \
    "USBCtrlFun - Enable adb" "dataReceived - restart S40usbdevice.sh"
usb_tmp=$'usb_acm_en\nusb_adb_en\n'
usb_persistent=$'usb_acm_en\nusb_adb_en\n'
assert_file /tmp/.usb_config "$usb_tmp" "/tmp/.usb_config after adb on"
assert_file /etc/init.d/.usb_config "$usb_persistent" "/etc/init.d/.usb_config after adb on"
assert_eq acm_adb "$(gadget_config)" "gadget functions after adb on"
pid=$(daemon_pid)

note "1701 ums on: 1702, the gadget restarts, the same daemon opens the link again"
calls=$(mark calls.log)
boot=$(mark boot.log)
log=$(mark syslog.log)
send_code 1701 '#{"usb_ums":"true"}'
expect_code 1702
wait_line boot.log "$boot" "gadget: 'acm_adb' -> 'acm_ums'" 15
wait_for 10 "the daemon to finish the gadget restart" no_children "$pid"
expect_log "the link after 1701" "$log" \
    "notice messageLoop - serial link lost (port closed), waiting for /dev/ttyACM0" \
    "notice messageLoop - serial link back on /dev/ttyACM0"
send_code 1001
expect_code 1002
expect_silence
assert_eq $'S40usbdevice.sh\trestart\ttethyd' "$(calls_since "$calls")" "device scripts run for 1701"
assert_eq "$pid" "$(daemon_pid)" "daemon after 1701"
daemon_alive || fail "the daemon ended after 1701"
# Mass storage replaces the temporary functions; the persistent ones keep adb.
assert_file /tmp/.usb_config $'usb_acm_en\nusb_ums_en\n' "/tmp/.usb_config after ums on"
assert_file /etc/init.d/.usb_config "$usb_persistent" "/etc/init.d/.usb_config after ums on"
assert_eq acm_ums "$(gadget_config)" "gadget functions after ums on"

note "a daemon started afresh answers on the rebuilt link"
out=$(mark tethyd.log)
app_exec /etc/init.d/S41_tethyd restart || fail "the service script did not restart tethyd"
daemon_wait_ready "$out"
send_code 1711
expect_message 1712 '#{"usb_adb":"false"}'
expect_silence

e2e_pass
