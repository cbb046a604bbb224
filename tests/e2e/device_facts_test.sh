#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The facts the peer reads about the device, end to end: the daemon's reply to each request
# on the serial link, taken afresh from the device's own files (/etc/version, /proc/cpuinfo,
# sysfs, the gadget's configfs) at every request, and the log lines that go with them.
source "$(dirname "$0")/lib.sh"

# ask CODE REPLY TEXT: one request, and its reply: REPLY with exactly TEXT, or bare when TEXT
# is empty.
ask() {
    send_code "$1"
    if [[ -n $3 ]]; then
        expect_message "$2" "$3"
    else
        expect_code "$2"
    fi
}

# device_file PATH CONTENT: replaces a device file's content inside the appliance.
device_file() {
    # shellcheck disable=SC2016
    printf '%s' "$2" | app_exec sh -c 'cat >"$0"' "$1" || fail "cannot write $1"
}

app_start
daemon_wait_ready 0

note "3001: the command-set version, whatever the payload; nothing else follows it"
for payload in "" '#{"UARTCMD_VER":"v0.1"}'; do
    log=$(mark syslog.log)
    send_code 3001 "$payload"
    expect_hex "ba 0b $(text_hex '#{"UARTCMD_VER":"v1.11"}')"
    send_code 1001
    expect_code 1002
    expect_silence
    expect_log "3001" "$log" "notice request cmmmand code: 3001, data:$payload" \
        'notice ZELK UART command version: #{"UARTCMD_VER":"v1.11"}' \
        "notice request cmmmand code: 1001, data:"
done

note "the facts of a healthy appliance, each with its log lines"
# request | reply | reply text | log lines after the request line, "/"-separated
cases=(
    '1801|1802|#{"RK_VERSION":"1.0.0.12"}|FIND VERSIONx: #{"RK_VERSION":"1.0.0.12"}'
    '1901|1902|#{"RK_MODEL":"RV1126B"}|FIND Model: #{"RK_MODEL":"RV1126B"}'
    '2001|2002|#{"MAC_ADDR":"a4:7b:9d:01:2c:3e"}|fget:: a4:7b:9d:01:2c:3e/MAC: #{"MAC_ADDR":"a4:7b:9d:01:2c:3e"}'
    '2101|2102|#{"SerialNum":"8a3f2c5d9e104b67"}|ZelkSn:: 8a3f2c5d9e104b67/SerialNum: #{"SerialNum":"8a3f2c5d9e104b67"}'
    '2201|2202|#{"LT7911_VER":"v1.2.5\n"}|lt7911VER:: v1.2.5/LT79VER: #{"LT7911_VER":"v1.2.5\n"}'
    '1711|1712|#{"usb_adb":"true"}|getAdbStatus - output: acm_adb/ADB enabled: #{"usb_adb":"true"}'
    '1401|1402||dataReceived - sync'
)
for c in "${cases[@]}"; do
    IFS='|' read -r request reply text lines <<<"$c"
    log=$(mark syslog.log)
    ask "$request" "$reply" "$text"
    IFS=/ read -r -a want <<<"$lines"
    expect_log "$request" "$log" "notice request cmmmand code: $request, data:" \
        "${want[@]/#/notice }"
done

note "/etc/version: the value after the first '=' of the first line with the marker"
# file content | 1801 reply | its text | 1901 reply | its text
cases=(
    $'RK_BUILD=lab\nRK_VERSION=1.0.0.12=rc1\n|1802|#{"RK_VERSION":"1.0.0.12=rc1"}|1903|'
    $'RK_BUILD=lab\nexport RK_MODEL=RV1126B-lab\n|1803||1902|#{"RK_MODEL":"RV1126B-lab"}'
    $'RK_VERSION=\nRK_MODEL=\nRK_MODEL=RV1126B\n|1803||1903|'
)
for c in "${cases[@]}" "missing|1803||1903|"; do
    IFS='|' read -r -d '' content version_reply version_text model_reply model_text <<<"$c"
    model_text=${model_text%$'\n'}
    if [[ $content == missing ]]; then
        app_exec rm /etc/version || fail "cannot remove /etc/version"
    else
        device_file /etc/version "$content"
    fi
    note "  $(printf '%q' "$content")"
    ask 1801 "$version_reply" "$version_text"
    ask 1901 "$model_reply" "$model_text"
done

note "2201: at most 11 characters of the first line, its line end kept when it fits, escaped"
# fw_version content | reply text
cases=(
    $'v1.2.5-rc1\n|#{"LT7911_VER":"v1.2.5-rc1\\n"}'
    $'v1.2.5-rc12\n|#{"LT7911_VER":"v1.2.5-rc12"}'
    $'LT7911D-v2.10.7\nv9\n|#{"LT7911_VER":"LT7911D-v2."}'
    $'v"2\\\n|#{"LT7911_VER":"v\\"2\\\\\\n"}'
)
for c in "${cases[@]}"; do
    IFS='|' read -r -d '' content text <<<"$c"
    text=${text%$'\n'}
    device_file /sys/bus/i2c/devices/2-002b/fw_version "$content"
    ask 2201 2202 "$text"
done

note "2101: a cpuinfo without a Serial line gives an empty SerialNum"
device_file /proc/cpuinfo $'processor\t: 0\nHardware\t: Generic DT based system\n'
log=$(mark syslog.log)
ask 2101 2102 '#{"SerialNum":""}'
expect_log "2101 without Serial" "$log" 'notice SerialNum: #{"SerialNum":""}'

note "1711: adb anywhere in the gadget's configuration name"
config=/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration
for c in "uvc_adb_acm|true" "acm_ums|false" "|false"; do
    IFS='|' read -r name value <<<"$c"
    device_file "$config" "${name:+$name$'\n'}"
    ask 1711 1712 "#{\"usb_adb\":\"$value\"}"
done

note "1711 after a 1701 has switched adb off and the gadget has been rebuilt"
device_file "$config" $'acm_adb\n'
calls=$(mark calls.log)
boot=$(mark boot.log)
log=$(mark syslog.log)
send_code 1701 '#{"usb_adb":"false"}'
expect_code 1702
wait_line calls.log "$calls" $'^S40usbdevice\\.sh\trestart\t.*\ttethyd$' 15
wait_line boot.log "$boot" "gadget: 'acm_adb' -> 'acm'$" 15
expect_log "1701" "$log" "notice USBCtrlFun - Disable adb" \
    "notice dataReceived - restart S40usbdevice.sh"
# 1701 leaves the daemon without its port (the gadget went away under it); the service
# script brings it back on the rebuilt link.
out=$(mark tethyd.log)
app_exec /etc/init.d/S41_tethyd restart || fail "the service script did not restart tethyd"
daemon_wait_ready "$out"
log=$(mark syslog.log)
ask 1711 1712 '#{"usb_adb":"false"}'
expect_log "1711 after 1701" "$log" "notice getAdbStatus - output: acm" \
    'notice ADB enabled: #{"usb_adb":"false"}'

e2e_pass
