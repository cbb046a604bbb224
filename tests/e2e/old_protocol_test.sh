#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Peers of the old protocol send bare "#"-ended JSON without a command code and get short text
# replies: a pairing (success and failure, with the reply ahead of the final LED state), a sync
# that ends the request, and text without "#" that does nothing.
source "$(dirname "$0")/lib.sh"

# The daemon's LED command sources /tmp/dbus_env for the bus address. With a fifo in its place
# every LED signal waits there until the test lets it through, which shows what the daemon
# does before a signal completes.
led_gate_close() {
    app_exec sh -c 'cp /tmp/dbus_env /run/dbus_env.saved && rm /tmp/dbus_env && mkfifo /tmp/dbus_env' ||
        fail "cannot put the LED gate in place"
    e2e_on_exit led_gate_open
}
led_gate_pass() { # lets the waiting LED signal (or the next one) through
    app_exec timeout 20 sh -c 'cat /run/dbus_env.saved >/tmp/dbus_env' ||
        fail "no LED signal came to the gate"
}
led_gate_open() {
    app_exec sh -c '[ ! -p /tmp/dbus_env ] || { rm /tmp/dbus_env && cp /run/dbus_env.saved /tmp/dbus_env; }'
}

app_start
daemon_wait_ready 0

note "a pairing: pair,pair_success leaves before LED 23; the key is stored as received"
# The old protocol neither strips the key's quotes nor encodes it, and has no auto-present.
text='{"essid":"old-net","wifisec":"wpa2psk/aes","psk":"\"Delta4$&|/\"","target_addr":"t1","auto_present":"on"}#'
led=$(mark led.log)
log=$(mark syslog.log)
led_gate_close
send_hex "$(text_hex "$text")"
led_gate_pass
wait_line led.log "$led" '^20$' 10
# LED 23 is held at the gate, so the reply can only come first.
expect_hex "$(text_hex pair,pair_success)" 20
led_gate_pass
wait_line led.log "$led" '^23$' 10
led_gate_open
assert_eq $'20\n23' "$(lines_since led.log "$led")" "LED states of the old pairing"
assert_file /userdata/cfg/target.ini \
    $'WIFISSID="old-net"\nWIFISEC="wpa2psk/aes"\nWIFIPWD=""Delta4$&|/""\nTARGETADDR="t1"\n' \
    "target.ini after the old pairing"
app_exec test -e /tmp/pairring || fail "no /tmp/pairring after the old pairing"
# Its last line comes after the LED and a sync, which a loaded machine makes slow.
wait_line syslog.log "$log" 'fw_ver is empty$' 10
assert_in_order "log of the old pairing" "$(daemon_log_since "$log")" \
    "request cmmmand code: 8827, data:$((${#text} - 2))" \
    "Unknow Command code, it's old protocol" \
    "dataReceivedOld - Data: ${#text},  len:${#text}" \
    "dataReceivedOld - Set LED to pairing status" \
    "dataReceivedOld - Set LED to pair compeleted status" \
    "dataReceivedOld - fw_ver is empty"
for rec in syslog.log tethyd.log; do
    ! grep -qF Delta4 "$(record "$rec")" || fail "$rec holds the key"
done

note "a pairing without target_addr: pair,pair_fail, LED 20 then 25"
led=$(mark led.log)
send_hex "$(text_hex '{"essid":"lost","wifisec":"none"}#')"
expect_hex "$(text_hex pair,pair_fail)" 20
wait_line led.log "$led" '^25$' 10
assert_eq $'20\n25' "$(lines_since led.log "$led")" "LED states of the failed old pairing"
ini=$'WIFISSID="lost"\nWIFISEC="none"\nKEYMGMT="NONE"\n'
assert_file /userdata/cfg/target.ini "$ini" "target.ini after the failed old pairing"

note "requests that answer nothing: a sync ends the request, text without \"#\" is ignored"
# text | line logged for it (none: nothing beyond the data line)
cases=(
    '{"sync":"true"}#{"essid":"late","wifisec":"none","target_addr":"t"}#|dataReceivedOld - sync'
    '{"essid":"nohash","wifisec":"none","target_addr":"t"}|'
)
for c in "${cases[@]}"; do
    text=${c%|*}
    logged=${c##*|}
    led=$(mark led.log)
    log=$(mark syslog.log)
    rx_skip
    send_chunk "$(text_hex "$text")"
    # The next request is read only when the old one is done; its reply must be the next bytes.
    send_code 1001
    expect_code 1002
    expect_silence
    lines=$(daemon_log_since "$log")
    assert_in_order "log of [$text]" "$lines" "dataReceivedOld - Data: ${#text},  len:${#text}" \
        ${logged:+"$logged"} "request cmmmand code: 1001, data:"
    assert_no_match 'Set LED|pair' "$lines" "log of [$text]"
    assert_eq "" "$(lines_since led.log "$led")" "LED states after [$text]"
    assert_file /userdata/cfg/target.ini "$ini" "target.ini after [$text]"
done

e2e_pass
