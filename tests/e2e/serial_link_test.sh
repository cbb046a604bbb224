#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The real daemon behind the pty link: one read is one request, replies go back as bare
# codes, and a chunk too short for a code is dropped without a word.
source "$(dirname "$0")/lib.sh"

app_start
daemon_wait_ready 0

note "1001 and 1401 are answered with their success codes"
for pair in "1001 1002" "1401 1402"; do
    read -r request reply <<<"$pair"
    send_code "$request"
    expect_code "$reply"
done
wait_line syslog.log 0 'request cmmmand code: 1401, data:$' 10

note "a 1-byte chunk gets no reply and no log line"
log=$(mark syslog.log)
rx_skip
send_chunk "e9"
# The next request's reply must be the very next bytes on the link.
send_code 1001
expect_code 1002
expect_silence
wait_line syslog.log "$log" 'request cmmmand code: 1001, data:$' 10
requests=$(lines_since syslog.log "$log" | grep -c 'request cmmmand code')
assert_eq 1 "$requests" "request lines logged for the 1-byte chunk and the 1001"

# Bytes of a text, and N padding bytes "a", as hex.
pad_hex() { printf 'a%.0s' $(seq "$1") | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

note "a chunk of exactly 255 bytes is one request with a 253-byte payload"
log=$(mark syslog.log)
rx_skip
send_chunk "$(code_hex 1401) $(pad_hex 253)"
expect_code 1402
# Nothing of the chunk was left over for a second request.
send_code 1001
expect_code 1002
expect_silence
padding=$(printf 'a%.0s' $(seq 253))
wait_line syslog.log "$log" 'request cmmmand code: 1001, data:$' 10
assert_eq "request cmmmand code: 1401, data:$padding
request cmmmand code: 1001, data:" "$(daemon_log_since "$log" | grep '^request cmmmand code')" \
    "requests logged for the 255-byte chunk"

note "a longer write arrives as several chunks; the rest is a request of its own"
log=$(mark syslog.log)
rx_skip
# 255 bytes, then "tail": its first two bytes read as the code 0x6174, unknown, so the text
# goes to the old protocol, which has nothing to do without a "#".
send_hex "$(code_hex 1401) $(pad_hex 253) $(text_hex tail)"
expect_code 1402
wait_line syslog.log "$log" 'dataReceivedOld - Data: ' 10
send_code 1001
expect_code 1002
expect_silence
assert_in_order "the two chunks of one long write" "$(daemon_log_since "$log")" \
    "request cmmmand code: 1401, data:$padding" \
    "request cmmmand code: $((0x6174)), data:2" \
    "Unknow Command code, it's old protocol" \
    "dataReceivedOld - Data: 4,  len:4" \
    "request cmmmand code: 1001, data:"

note "a zero byte ends the payload: what follows it is not read"
app_exec sh -c 'printf "TARGETADDR=\"10.0.0.2\"\nAUTO_PRESENTING=\"7\"\n" >/userdata/cfg/target.ini'
log=$(mark syslog.log)
rx_skip
# Read to its end, the payload would supply auto_present "1" from the piece after the zero.
send_hex "$(code_hex 3301) $(text_hex '#x') 00 $(text_hex '#{"auto_present":"1"}')"
expect_code 3302
expect_silence
wait_line syslog.log "$log" 'request cmmmand code: 3301' 10
assert_eq 'request cmmmand code: 3301, data:#x' \
    "$(daemon_log_since "$log" | grep '^request cmmmand code')" "request logged for the 3301"
assert_file /userdata/cfg/target.ini 'TARGETADDR="10.0.0.2"
AUTO_PRESENTING=""
' "target.ini after a 3301 whose value lies behind a zero byte"

e2e_pass
