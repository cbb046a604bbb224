#!/usr/bin/env bash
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

e2e_pass
