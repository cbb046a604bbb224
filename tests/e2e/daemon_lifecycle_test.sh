#!/usr/bin/env bash
# tethyd as a process: its usage text, a device that cannot be opened, and the SIGINT
# shutdown. The appliance boots without the daemon; each case starts it by hand.
source "$(dirname "$0")/lib.sh"

app_start --set START_TETHYD=0

note "fewer than two arguments: the usage text, status 0, nothing logged"
for invocation in "tethyd" "tethyd /dev/ttyACM0" "/usr/bin/tethyd"; do
    read -r prog _ <<<"$invocation"
    log=$(mark syslog.log)
    # shellcheck disable=SC2086
    out=$(app_exec $invocation 2>&1)
    status=$?
    assert_eq 0 "$status" "exit status of [$invocation]"
    assert_eq "Usage:
   $prog <device-path> <baud rate>
   for example: $prog /dev/ttyACM0 1500000" "$out" "output of [$invocation]"
    assert_eq "" "$(lines_since syslog.log "$log" | grep tethyd)" "syslog lines of [$invocation]"
done

note "a device that cannot be opened: the driver's text on stderr, and the daemon stays up"
log=$(mark syslog.log)
app_spawn nodev tethyd /dev/nope 1500000
# Start-up goes on without a port: its last step logs, and then the daemon waits.
wait_line syslog.log "$log" 'Zelk is not under Update process\.' 10
assert_match '^.*serial/SerialPort\.cpp:[0-9]+: Could not open device /dev/nope\. Is the device name correct and do you have read/write permission\?$' \
    "$(cat "$(record nodev.err)")" "stderr of a daemon without its device"
app_exec test -d "/proc/$(cat "$(record nodev.pid)")" || fail "tethyd ended after the failed open"
[[ ! -e $(record nodev.status) ]] || fail "tethyd ended after the failed open"
app_exec kill -INT "$(cat "$(record nodev.pid)")"
exited() { [[ -s $(record nodev.status) ]]; }
wait_for 10 "tethyd to end after SIGINT" exited
assert_eq 0 "$(cat "$(record nodev.status)")" "exit status after SIGINT"
assert_eq "caught signal: 2" "$(cat "$(record nodev.out)")" "stdout of a daemon without its device"

note "SIGINT: the shutdown lines in order, status 0, within a few seconds"
out=$(mark tethyd.log)
log=$(mark syslog.log)
app_exec /etc/init.d/S41_tethyd start --force || fail "the service script did not start tethyd"
daemon_wait_ready "$out"
wait_line syslog.log "$log" 'Zelk is not under Update process\.' 10
pid=$(daemon_pid)
started=$(now_ms)
daemon_signal INT
wait_line tethyd.log "$out" 'exited with status' 15
elapsed=$(($(now_ms) - started))
assert_in_order "shutdown after SIGINT" "$(lines_since tethyd.log "$out")" \
    "caught signal: 2" "waiting for messageLoop thread exit!!" "exit messageLoop" \
    "[S41_tethyd] tethyd (pid $pid) exited with status 0"
note "SIGINT to exit took ${elapsed} ms"
# About two seconds by design; the margin is for a loaded machine.
[[ $elapsed -lt 10000 ]] || fail "SIGINT to exit took ${elapsed} ms"
wait_line syslog.log "$log" 'messageLoop - Exit!!!' 5

e2e_pass
