#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The limits and timings docs/protocol.md asks a peer to respect, shown on the simulated
# appliance: 255 and 256 bytes, requests without reply and writes to a busy daemon, the
# second after a gadget restart, the longest replies and where a reply ends, fw_ver's form,
# the USB settings a reboot keeps, and a daemon started without its device.
source "$(dirname "$0")/lib.sh"

app_start
daemon_wait_ready 0

# Bytes of N padding characters "a", as hex.
pad_hex() { printf 'a%.0s' $(seq "$1") | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
requests_since() { LC_ALL=C daemon_log_since "$1" | LC_ALL=C grep -a '^request cmmmand code' || true; }
# alive_only: a 1001 and a 1401 answered in order and nothing else: no earlier request was
# left to answer.
alive_only() {
    send_code 1001
    expect_code 1002
    send_code 1401
    expect_code 1402
    expect_silence
}
config_name() {
    app_exec cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration
}

note "255 bytes are one request; of 256 the last byte is a read of its own, dropped"
padding=$(printf 'a%.0s' $(seq 253))
for extra in 0 1; do
    log=$(mark syslog.log)
    send_chunk "$(code_hex 1401) $(pad_hex $((253 + extra)))"
    expect_code 1402
    alive_only
    assert_eq "request cmmmand code: 1401, data:$padding
request cmmmand code: 1001, data:
request cmmmand code: 1401, data:" "$(requests_since "$log")" "requests of a $((255 + extra))-byte write"
done

note "a request without reply and the next one in one write: the next one is lost"
log=$(mark syslog.log)
send_chunk "$(code_hex 1211) $(code_hex 1001)"
alive_only
# One request: 1211 with the 1001's bytes as its payload.
assert_eq 1 "$(requests_since "$log" | LC_ALL=C grep -ac 'code: 1211, data:.')" "1211 requests read"
assert_eq 1 "$(requests_since "$log" | LC_ALL=C grep -ac 'code: 1001')" "1001 requests read"

note "the documented gap of 0.2 s after a request without reply, then 1001: answered"
for code in 1211 1221 1231; do
    send_code "$code"
    sleep 0.2 # the gap under test
    send_code 1001
    expect_code 1002
done
expect_silence

note "two writes while the daemon is busy (a pairing's 3 s) are read as one: the second is lost"
log=$(mark syslog.log)
send_chunk "$(code_hex 1101) $(text_hex '#{"essid":"busy","wifisec":"none","target_addr":"t"}')"
send_code 1001
sleep 0.3 # a second write, apart from the first, while the pairing still pauses
send_code 1401
expect_code 1102 20
expect_code 1002
alive_only
assert_eq 1 "$(requests_since "$log" | LC_ALL=C grep -ac '^request cmmmand code: 1401')" "1401 requests read"

note "a 1001 in the second after 1702 is not read before the port is back"
log=$(mark syslog.log)
send_code 1701 '#{"usb_adb":"true"}'
expect_code 1702
send_code 1001
expect_code 1002 30
assert_in_order "log of 1701 and the 1001 behind it" "$(daemon_log_since "$log")" \
    "dataReceived - restart S40usbdevice.sh" \
    "messageLoop - serial link back on /dev/ttyACM0" \
    "request cmmmand code: 1001, data:"

note "a 1001 in the second after 1502 is read by the next daemon only"
pid=$(daemon_pid)
log=$(mark syslog.log)
out=$(mark tethyd.log)
send_code 1501 '#{"usb_adb":"true"}'
expect_code 1502
send_code 1001
expect_code 1002 30
wait_for 30 "the daemon to be restarted" new_daemon_since "$pid"
daemon_wait_ready "$out"
assert_no_match "tethyd\\[$pid\\]: request cmmmand code: 1001" "$(lines_since syslog.log "$log")" \
    "requests the old daemon read"
alive_only

note "the longest replies: 3202 after a 255-byte pairing whose key is 105 backslashes"
key=$(printf '\\\\%.0s' $(seq 105))
pairing="#{\"essid\":\"e\",\"wifisec\":\"wpa3mix\",\"psk\":\"$key\"}"
assert_eq 253 "${#pairing}" "payload length of the pairing"
send_code 1101 "$pairing"
expect_code 1103 20 # no target_addr: a failed pairing, but the key is stored
send_code 3201
stored=$(printf '\\\\\\\\%.0s' $(seq 105))
reply="#{\"WIFISSID\":\"e\",\"WIFISEC\":\"wpa3mix\",\"WIFIPWD\":\"$stored$stored\""
expect_message 3202 "$reply}"
assert_eq 892 $((2 + ${#reply} + 1)) "bytes of the 3202 reply"

note "and 1146 bytes once a 255-byte 3301 adds a 233-character auto_present"
present=$(printf '$%.0s' $(seq 233))
send_code 3301 "#{\"auto_present\":\"$present\"}"
expect_code 3302
reply+=",\"AUTO_PRESENTING\":\"$present\"}"
assert_eq 1146 $((2 + ${#reply})) "bytes of the longer 3202 reply"
start=$(rx_size)
send_code 3201
# Read as a peer without a JSON parser does: until 100 ms pass without a byte.
has_bytes() { [[ $(rx_size) -gt $start ]]; }
wait_for 10 "the 3202 reply" has_bytes
while :; do
    size=$(rx_size)
    sleep 0.1 # the quiet gap under test
    [[ $(rx_size) == "$size" ]] && break
done
assert_eq 1146 $((size - start)) "bytes up to the first 100 ms without a byte"
expect_message 3202 "$reply"

note "braces and quotes inside a value: the reply ends where its JSON value does, not its braces"
send_code 1101 '#{"essid":"b","wifisec":"wpa2psk/aes","psk":"a}b\"{","target_addr":"t"}'
expect_code 1102 20
send_code 3201
expect_message 3202 '#{"WIFISSID":"b","WIFISEC":"wpa2psk/aes","WIFIPWD":"a}b\\\"{","TARGETADDR":"t"}'

note "fw_ver of three parts is ignored, however high: no switch to update mode"
pid=$(daemon_pid)
calls=$(mark calls.log)
send_code 1101 '#{"essid":"f","wifisec":"none","target_addr":"t","fw_ver":"9.0.0"}'
expect_code 1102 20
alive_only
assert_eq "" "$(calls_since "$calls")" "device scripts run after fw_ver 9.0.0"
assert_eq "$pid" "$(daemon_pid)" "daemon after fw_ver 9.0.0"

# reboot: 1301, and the next boot's daemon answering.
reboot() {
    local boots out
    boots=$(app_boots)
    out=$(mark tethyd.log)
    send_code 1301
    expect_code 1302
    app_wait_boot $((boots + 1))
    daemon_wait_ready "$out"
    send_code 1001
    expect_code 1002 30
}
# usb_1701 PAYLOAD: 1701 and the link back.
usb_1701() {
    local log
    log=$(mark syslog.log)
    send_code 1701 "$1"
    expect_code 1702
    wait_line syslog.log "$log" 'serial link back on ' 30
}

note "usb_ums true: adb off the live gadget; a reboot brings adb back and mass storage off"
assert_eq acm_adb "$(config_name)" "gadget functions at the start"
usb_1701 '#{"usb_ums":"true"}'
assert_eq acm_ums "$(config_name)" "gadget functions after usb_ums true"
reboot
assert_eq acm_adb "$(config_name)" "gadget functions after the reboot"

note "usb_adb false is kept over a reboot"
usb_1701 '#{"usb_adb":"false"}'
assert_eq acm "$(config_name)" "gadget functions after usb_adb false"
reboot
assert_eq acm "$(config_name)" "gadget functions after the reboot"

note "a daemon started while its device is missing opens it once it is there, and answers"
app_exec /etc/init.d/S41_tethyd stop >/dev/null || fail "stop failed"
dut=$(app_exec readlink /dev/ttyACM0) || fail "no serial node"
app_exec rm /dev/ttyACM0
log=$(mark syslog.log)
app_spawn portless tethyd /dev/ttyACM0 1500000
wait_line syslog.log "$log" 'Zelk is not under Update process\.' 10
portless=$(cat "$(record portless.pid)")
app_exec ln -s "$dut" /dev/ttyACM0
wait_line syslog.log "$log" "tethyd\[$portless\]: messageLoop - serial link up on /dev/ttyACM0$" 10
send_code 1001
expect_code 1002
expect_silence
wait_line syslog.log "$log" "tethyd\[$portless\]: request cmmmand code: 1001, data:$" 10
# The service script would take that daemon for the running one: end it first.
app_exec kill -INT "$portless"
ended() { [[ -s $(record portless.status) ]]; }
wait_for 10 "the daemon without its device to end" ended
assert_eq 0 "$(cat "$(record portless.status)")" "exit status of the late daemon"
out=$(mark tethyd.log)
app_exec /etc/init.d/S41_tethyd start >/dev/null || fail "start failed"
daemon_wait_ready "$out"
send_code 1001
expect_code 1002
alive_only

e2e_pass
