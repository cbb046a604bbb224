#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every example of docs/protocol.md against the simulated appliance: the documented request
# bytes in one write, the documented reply compared byte for byte, each in the situation its
# row names; a row with no reply is followed, as the document asks, by a gap and a 1001.
# About a minute: the pairings' pauses, two updates, two reboots and 2804's 10 s of polling.
source "$(dirname "$0")/lib.sh"

doc=$E2E_TOP/docs/protocol.md
mapfile -t examples < <(awk -f "$(dirname "$0")/protocol_doc.awk" "$doc")
[[ ${#examples[@]} -gt 0 ]] || fail "no examples found in $doc"

note "every code of the command table has an example"
# shellcheck disable=SC2016
table_codes=$(sed -n '/^## Command table/,/^## The commands/p' "$doc" | sed -n 's/^| \([0-9]\{4\}\) |.*/\1/p')
for code in $table_codes; do
    hex=$(code_hex "$code")
    found=0
    for e in "${examples[@]}"; do
        IFS=$'\037' read -r _ _ req _ _ <<<"$e"
        [[ $req == "$hex" ]] && found=1 && break
    done
    [[ $found == 1 ]] || fail "no example sends $code ($hex)"
done

fixtures=$(mktemp -d)
e2e_on_exit rm -rf "$fixtures"
(cd "$fixtures" && head -c 4096 /dev/urandom >fw.bin && md5sum fw.bin >fw.md5) ||
    fail "cannot make the firmware fixtures"
app_start --ums "$fixtures/fw.bin" --ums "$fixtures/fw.md5"
daemon_wait_ready 0

# device_file PATH CONTENT: replaces a file's content inside the appliance.
device_file() {
    # shellcheck disable=SC2016
    printf '%s' "$2" | app_exec sh -c 'cat >"$0"' "$1" || fail "cannot write $1"
}
ini=/userdata/cfg/target.ini
stored_pairing= # target.ini as the first 1101 example leaves it
version_file=$(app_exec cat /etc/version)$'\n'
cpuinfo=$(app_exec cat /proc/cpuinfo)$'\n'
mac=$(app_exec cat /sys/class/net/wlan0/address)$'\n'
lt7911_fw=$(app_exec cat /sys/bus/i2c/devices/2-002b/fw_version)$'\n'

# next_code: the next bare reply code, consumed, in REPLY_CODE.
next_code() {
    have_code() { [[ $(($(rx_size) - RX_POS)) -ge 2 ]]; }
    wait_for 10 "a reply" have_code
    local lo hi
    read -r lo hi <<<"$(rx_hex "$RX_POS" | cut -d' ' -f1-2)"
    REPLY_CODE=$((16#$hi * 256 + 16#$lo))
    RX_POS=$((RX_POS + 2))
}
# Asks 2401 until the upgrade no longer runs, as a peer does.
upgrade_ends() {
    local deadline=$(($(now_ms) + 30000))
    while :; do
        send_code 2401
        next_code
        [[ $REPLY_CODE == 2404 ]] || return 0
        [[ $(now_ms) -lt $deadline ]] || fail "2401 still answers 2404"
        sleep 0.2 # polling interval
    done
}

# situation TEXT: puts the appliance into the state an example's Situation names.
situation() {
    case $1 in
        "") ;;
        "no RK_VERSION line") device_file /etc/version $'RK_MODEL=RV1126B\n' ;;
        "no MAC address file") app_exec rm /sys/class/net/wlan0/address ;;
        "no Serial line in cpuinfo") device_file /proc/cpuinfo $'processor\t: 0\n' ;;
        "no LT7911 version file") app_exec rm /sys/bus/i2c/devices/2-002b/fw_version ;;
        "nothing stored") app_exec rm -f "$ini" ;;
        "the first 1101 example stored")
            [[ -n $stored_pairing ]] || fail "the 1101 example has not run"
            device_file "$ini" "$stored_pairing"
            ;;
        "the update script applies the update") app_set UPDATE=apply ;;
        "the update script does not apply it") app_set UPDATE=none ;;
        "after the reboot that follows") app_wait_boot $((last_boots + 1)) ;;
        "fw.bin and fw.md5 in the image, a slow tool") app_set LT7911_RELEASE=lt-ok ;;
        "the tool still running") ;;
        "after the tool succeeded")
            touch "$(record lt-ok)"
            upgrade_ends
            ;;
        "a tool that will fail") app_set LT7911_RELEASE=lt-fail LT7911_STATUS=1 ;;
        "after the tool failed")
            touch "$(record lt-fail)"
            upgrade_ends
            ;;
        "no DP") device_file /sys/bus/i2c/devices/2-002b/rx_hdp 0 ;;
        "DP, Zelk running")
            device_file /sys/bus/i2c/devices/2-002b/rx_hdp 1
            app_exec pidof Zelk >/dev/null || fail "Zelk does not run"
            ;;
        "DP, no Zelk") ! app_exec pidof Zelk >/dev/null || fail "Zelk still runs" ;;
        *) fail "the test does not know the situation [$1]" ;;
    esac
}

# restore: the device files the situations change, back as they were.
restore() {
    [[ $1 == no\ * && $1 != "no DP" ]] || return 0
    device_file /etc/version "$version_file"
    device_file /proc/cpuinfo "$cpuinfo"
    device_file /sys/class/net/wlan0/address "$mac"
    device_file /sys/bus/i2c/devices/2-002b/fw_version "$lt7911_fw"
}

# after REQUEST TEXT REPLY: what the document says about the time after that reply, and
# the claims its rows make beside the bytes.
after() {
    case "$1|$2|$3" in
        "4d 04|#{\"essid\":\"lab-net\""*"|4e 04")
            [[ -n $stored_pairing ]] || stored_pairing=$(app_exec cat "$ini")$'\n'
            ;;
        "4d 04|#{\"essid\":#not json|4f 04" | "4d 04||4f 04")
            assert_eq "$ini_before" "$(app_exec cat "$ini" 2>/dev/null; printf .)" "target.ini after [$2]"
            assert_eq "" "$(lines_since led.log "$led")" "LED states after [$2]"
            ;;
        "15 05||16 05" | *"|{\"update\":\"true\"}#|"*)
            app_wait_boot $((boots_before + 1))
            daemon_wait_ready "$out"
            ;;
        "dd 05|"*"|de 05" | "41 06|"*"|42 06")
            wait_for 30 "the daemon to be restarted" new_daemon_since "$pid_before"
            daemon_wait_ready "$out"
            ;;
        "a5 06|"*"|a6 06")
            wait_line syslog.log "$log" 'serial link back on ' 30
            ;;
        *) ;;
    esac
    case "$2" in
        '#{"usb_ums":"true"}')
            assert_eq acm_ums \
                "$(app_exec cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration)" \
                "gadget functions after usb_ums true"
            # adb back on the live gadget for the examples that follow
            log=$(mark syslog.log)
            send_code 1701 '#{"usb_adb":"true","usb_ums":"false"}'
            expect_code 1702
            wait_line syslog.log "$log" 'serial link back on ' 30
            ;;
        '#{"auto_present":1}')
            assert_match 'AUTO_PRESENTING=""' "$(app_exec cat "$ini")" "target.ini after [$2]"
            ;;
        *wpa3sae*)
            assert_no_match 'WIFIPWD' "$(app_exec cat "$ini")" "target.ini after [$2]"
            ;;
        '{"sync":"","reboot":5,"update":"no"}#')
            wait_line led.log "$led" '^25$' 10
            ;;
    esac
}

for e in "${examples[@]}"; do
    IFS=$'\037' read -r section sit req text rep <<<"$e"
    note "$section${sit:+ ($sit)}: ${req/-/nothing} ${text:+[$text]} -> ${rep/-/no reply}"
    situation "$sit"
    boots_before=$(app_boots)
    pid_before=$(daemon_pid)
    log=$(mark syslog.log)
    led=$(mark led.log)
    out=$(mark tethyd.log)
    [[ $req != "4d 04" ]] || ini_before=$(app_exec cat "$ini" 2>/dev/null; printf .)
    bytes=
    [[ $req == - ]] || bytes=$req
    [[ -z $text ]] || bytes+="${bytes:+ }$(text_hex "$text")"
    if [[ $rep == - ]]; then
        # The gap the document asks for after a request without reply, taken until the
        # daemon has read it (protocol_limits_test.sh shows the 0.2 s), then 1001.
        send_chunk "$bytes"
        send_code 1001
        expect_code 1002 30
    else
        [[ -z $bytes ]] || send_hex "$bytes"
        expect_hex "$rep" 40
    fi
    after "$req" "$text" "$rep"
    restore "$sit"
    last_boots=$boots_before
done
send_code 1001
expect_code 1002
expect_silence

e2e_pass
