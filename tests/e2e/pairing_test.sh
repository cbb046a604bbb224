#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Pairing over the real link (1101): the bytes that reach target.ini, the LED owner and the
# logs, the pair data read back with 3201, a target.ini that cannot be written, and the switch
# into update mode when the peer offers newer firmware than the appliance runs (1.0.0.12).
source "$(dirname "$0")/lib.sh"

# What tethyd logged after MARK, without the syslog prefix.
app_start
daemon_wait_ready 0
pid=$(daemon_pid)

note "a target.ini that cannot be written fails the pairing: 1103, LED 20 then 25"
app_exec mkdir /userdata/cfg/target.ini
led=$(mark led.log)
log=$(mark syslog.log)
send_code 1101 '#{"essid":"net","wifisec":"none","target_addr":"t"}'
expect_code 1103 20
wait_line led.log "$led" '^25$' 10
assert_eq $'20\n25' "$(lines_since led.log "$led")" "LED states of a pairing that stored nothing"
assert_in_order "log of a pairing that stored nothing" "$(daemon_log_since "$log")" \
    "paring_process - Set LED to pairing status" \
    "paring_process - Set LED to pair compeleted status" "paring failed"
app_exec rmdir /userdata/cfg/target.ini

note "a full pairing with shell characters and \"#\" in the key, in one write"
# The SSID needs escaping in the file; the key splits the payload at every "#" (one "##"),
# and carries every character the key encoding treats plus a command substitution.
# fw_ver 1.0.0.9 is older than 1.0.0.12 (only a textual comparison would call it newer).
essid_json='lab \"5G\" \\ net'
psk_json=$(cat <<'EOF'
Alpha1#Bravo2 $(touch /tmp/pwned)\"\\`&/|;'##Charlie3
EOF
)
payload="#{\"essid\":\"$essid_json\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"$psk_json\",\"target_addr\":\"target-01\",\"auto_present\":\"on\",\"fw_ver\":\"1.0.0.9\"}"
stored_psk=$(cat <<'EOF'
Alpha1#Bravo2 \$(touch \/tmp\/pwned)\"\\\\\`\&\/\|;'##Charlie3
EOF
)
expected_ini=$(cat <<EOF
WIFISSID="lab \\"5G\\" \\\\ net"
WIFISEC="wpa2psk/aes"
WIFIPWD="$stored_psk"
TARGETADDR="target-01"
AUTO_PRESENTING="on"
EOF
)$'\n'
# An older file with looser permissions is replaced, not rewritten in place.
app_exec sh -c 'printf "WIFISSID=\"old\"\n" >/userdata/cfg/target.ini && chmod 0644 /userdata/cfg/target.ini'
old_inode=$(app_exec stat -c %i /userdata/cfg/target.ini)
app_exec rm -f /tmp/pairring
led=$(mark led.log)
log=$(mark syslog.log)
calls=$(mark calls.log)
send_code 1101 "$payload"
expect_code 1102 20
assert_file /userdata/cfg/target.ini "$expected_ini" "target.ini after the pairing"
assert_eq 600 "$(app_exec stat -c %a /userdata/cfg/target.ini)" "mode of target.ini"
[[ $(app_exec stat -c %i /userdata/cfg/target.ini) != "$old_inode" ]] ||
    fail "target.ini was rewritten in place"
assert_eq "target.ini" "$(app_exec ls /userdata/cfg)" "files beside target.ini"
app_exec test -e /tmp/pairring || fail "no /tmp/pairring after the pairing"
app_exec test ! -e /tmp/pwned || fail "the key ran a command"
wait_line led.log "$led" '^23$' 10
assert_eq $'20\n23' "$(lines_since led.log "$led")" "LED states of the pairing"
assert_in_order "log of the pairing" "$(daemon_log_since "$log")" \
    "request cmmmand code: 1101, data:${#payload}" \
    "paring_process - Json parse fail!!" \
    "paring_process - Set LED to pairing status" \
    "paring_process - Set LED to pair compeleted status"
assert_no_match 'paring failed' "$(daemon_log_since "$log")" "log of the pairing"
assert_eq "" "$(calls_since "$calls")" "device scripts run for an older fw_ver"

note "3201 reads the pair data back; the log shows it without the key"
pair_data_key=$(cat <<'EOF'
Alpha1#Bravo2 \\$(touch \\/tmp\\/pwned)\\\"\\\\\\\\\\`\\&\\/\\|;'##Charlie3
EOF
)
pair_data="#{\"WIFISSID\":\"$essid_json\",\"WIFISEC\":\"wpa2psk/aes\",\"WIFIPWD\":\"$pair_data_key\",\"TARGETADDR\":\"target-01\",\"AUTO_PRESENTING\":\"on\"}"
log=$(mark syslog.log)
out=$(mark tethyd.log)
send_code 3201
expect_message 3202 "$pair_data"
wait_line syslog.log "$log" 'Pair Data: ' 10
assert_eq "Pair Data: #{\"WIFISSID\":\"$essid_json\",\"WIFISEC\":\"wpa2psk/aes\",\"TARGETADDR\":\"target-01\",\"AUTO_PRESENTING\":\"on\"}" \
    "$(daemon_log_since "$log" | grep '^Pair Data: ')" "pair data in the log"
wait_line tethyd.log "$out" "^uart send: ${#pair_data}\$" 10
assert_eq "$pid" "$(daemon_pid)" "daemon after a pairing without update"

note "the key, whole or in pieces, plain or encoded, is in no record"
for rec in syslog.log tethyd.log calls.log; do
    for fragment in Alpha1 Bravo2 Charlie3 pwned; do
        if grep -qF -- "$fragment" "$(record "$rec")"; then
            fail "$rec holds [$fragment] of the key: $(grep -F -- "$fragment" "$(record "$rec")")"
        fi
    done
done

note "newer fw_ver: 1102, then mass storage on, gadget and daemon restarted, LED 21"
led=$(mark led.log)
log=$(mark syslog.log)
calls=$(mark calls.log)
out=$(mark tethyd.log)
send_code 1101 '#{"essid":"upd","wifisec":"none","target_addr":"t2","fw_ver":"1.0.0.13"}'
expect_code 1102 20
wait_for 30 "the daemon to be restarted" new_daemon_since "$pid"
daemon_wait_ready "$out"
send_code 1001
expect_code 1002 10
expect_silence
assert_eq $'S40usbdevice.sh\trestart\ttethyd\nS41_tethyd\trestart\ttethyd' "$(calls_since "$calls")" \
    "device scripts run for the update switch"
assert_file /tmp/.usb_config $'usb_acm_en\nusb_adb_en\nusb_ums_en\n' \
    "/tmp/.usb_config in update mode"
assert_file /etc/init.d/.usb_config $'usb_acm_en\nusb_adb_en\n' \
    "/etc/init.d/.usb_config in update mode"
assert_eq acm_adb_ums \
    "$(app_exec cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration)" \
    "gadget functions in update mode"
wait_line led.log "$led" '^21$' 10
assert_eq $'20\n23\n21' "$(lines_since led.log "$led")" "LED states of the update switch"
assert_in_order "log of the update switch" "$(daemon_log_since "$log")" \
    "paring_process - Set LED to pair compeleted status" \
    "dataReceived - Set LED to updating status"
assert_file /userdata/cfg/target.ini $'WIFISSID="upd"\nWIFISEC="none"\nKEYMGMT="NONE"\nTARGETADDR="t2"\n' \
    "target.ini of the update pairing"

e2e_pass
