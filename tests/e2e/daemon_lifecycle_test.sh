#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tethyd as a process: its usage text, a device that never opens and one that comes late, the
# SIGINT shutdown, SIGINT at other moments and SIGTERM, a second daemon on a port the first
# holds until it is released, and the loss of its logger. The appliance boots without the daemon; each case starts it by hand. Zelk is
# absent, so a DP check keeps the receive thread busy ~10 s.
source "$(dirname "$0")/lib.sh"

app_start --set START_TETHYD=0 --set ZELK=0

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
assert_eq "" "$(daemon_log_since "$log" | grep -E 'serial link|Exit!!!')" \
    "link lines of a daemon whose device never came"

note "a daemon started before its device: it answers within about a second of the node's coming"
dut=$(app_exec readlink /dev/ttyACM0) || fail "no serial node"
log=$(mark syslog.log)
app_spawn late tethyd /dev/ttyLATE 1500000
late=$(cat "$(record late.pid)")
wait_line syslog.log "$log" "tethyd\[$late\]: Zelk is not under Update process\." 10
assert_eq "" "$(cat "$(record late.out)")" "stdout while the device is missing"
app_exec ln -s "$dut" /dev/ttyLATE
started=$(now_ms)
wait_line syslog.log "$log" "tethyd\[$late\]: messageLoop - serial link up on /dev/ttyLATE$" 10
rx_skip
send_code 1001
expect_code 1002
elapsed=$(($(now_ms) - started))
note "node to answer: ${elapsed} ms"
# One retry a second by design; the margin is for a loaded machine.
[[ $elapsed -lt 5000 ]] || fail "the late device was answered after ${elapsed} ms"
assert_match '^.*serial/SerialPort\.cpp:[0-9]+: Could not open device /dev/ttyLATE\. Is the device name correct and do you have read/write permission\?$' \
    "$(cat "$(record late.err)")" "stderr of a daemon whose device came late: one line"
app_exec kill -INT "$late"
late_ended() { [[ -s $(record late.status) ]]; }
wait_for 10 "the late daemon to end after SIGINT" late_ended
assert_eq 0 "$(cat "$(record late.status)")" "exit status of the late daemon"
assert_eq $'start messageLoop...\ncaught signal: 2\nwaiting for messageLoop thread exit!!\nexit messageLoop' \
    "$(cat "$(record late.out)")" "stdout of the late daemon"
app_exec rm /dev/ttyLATE

note "SIGINT: the shutdown lines in order, status 0, within a few seconds"
out=$(mark tethyd.log)
log=$(mark syslog.log)
app_exec /etc/init.d/S41_tethyd start --force || fail "the service script did not start tethyd"
daemon_wait_ready "$out"
wait_line syslog.log "$log" 'Zelk is not under Update process\.' 10
pid=$(daemon_pid)
assert_match "^.* daemon\.notice tethyd\[$pid\]: UART command version:v1\.11$" \
    "$(lines_since syslog.log "$log" | grep 'UART command version')" "the daemon's syslog line"

# Idle, the main thread sleeps until a signal: while the receive thread's read times out
# again and again, the main thread does not wake once.
switches() { # switches TID: voluntary context switches of one thread of the daemon
    app_exec awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$pid/task/$1/status"
}
receiver=$(app_exec ls "/proc/$pid/task" | grep -vx "$pid" | head -n 1)
[[ -n $receiver ]] || fail "no receive thread in tethyd"
timed_out_twice() { [[ $(switches "$receiver") -ge $(($1 + 2)) ]]; }
wait_for 10 "the receive thread's read timeouts" timed_out_twice "$(switches "$receiver")"
main_switches=$(switches "$pid")
wait_for 10 "the receive thread's read timeouts" timed_out_twice "$(switches "$receiver")"
assert_eq "$main_switches" "$(switches "$pid")" "main thread's wake-ups while idle"
# And the receive thread makes one system call per timeout: the read, no poll behind it (a
# read that waited out its timeout has seen no hang-up).
app_spawn idletrace strace -f -e trace=read,poll,ppoll -o /sim/idle.strace -p "$pid"
traced_reads() { [[ $(grep -c '^[0-9]* *read(.*= 0$' "$(record idle.strace)" 2>/dev/null) -ge 3 ]]; }
wait_for 15 "three timed-out reads under strace" traced_reads
app_exec kill -INT "$(cat "$(record idletrace.pid)")"
idletrace_ended() { [[ -s $(record idletrace.status) ]]; }
wait_for 10 "strace to end" idletrace_ended
assert_eq "" "$(grep -E 'poll\(' "$(record idle.strace)")" "polls of the idle daemon"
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

# service_start: the daemon through its service script; sets OUT and LOG (marks of tethyd.log
# and syslog.log from before the start).
service_start() {
    OUT=$(mark tethyd.log)
    LOG=$(mark syslog.log)
    app_exec /etc/init.d/S41_tethyd start --force || fail "the service script did not start tethyd"
    daemon_wait_ready "$OUT"
}
# count_lines TEXT LINE: how many whole lines of TEXT are LINE.
count_lines() { grep -cFx -- "$2" <<<"$1"; }

note "arguments after the rate are ignored; a rate without digits still serves the pty"
for args in "/dev/ttyACM0 1500000 extra 115200" "/dev/ttyACM0 fast"; do
    rx_skip
    # shellcheck disable=SC2086
    app_spawn args tethyd $args
    wait_line args.out 0 '^start messageLoop\.\.\.$' 30
    send_code 1001
    expect_code 1002
    app_exec kill -INT "$(cat "$(record args.pid)")"
    ended() { [[ -s $(record args.status) ]]; }
    wait_for 10 "tethyd [$args] to end after SIGINT" ended
    assert_eq 0 "$(cat "$(record args.status)")" "exit status of tethyd [$args]"
    assert_eq "" "$(cat "$(record args.err)")" "stderr of tethyd [$args]"
done

note "SIGTERM ends the daemon at once, without the shutdown"
service_start
wait_line syslog.log "$LOG" 'Zelk is not under Update process\.' 10
pid=$(daemon_pid)
daemon_signal TERM
wait_line tethyd.log "$OUT" 'exited with status' 15
text=$(lines_since tethyd.log "$OUT")
assert_eq "[S41_tethyd] tethyd (pid $pid) exited with status $((128 + 15))" \
    "$(tail -n 1 <<<"$text")" "end of tethyd after SIGTERM"
assert_no_match 'caught signal|waiting for messageLoop|exit messageLoop' "$text" \
    "tethyd output after SIGTERM"
assert_eq "" "$(daemon_log_since "$LOG" | grep 'Exit!!!')" "receive thread's exit log after SIGTERM"

note "SIGINT during start-up: start-up runs to its end, then the shutdown without waiting"
# target.ini as a fifo holds start-up in its read of the pair data until the test writes it;
# the update result file behind it makes the rest of start-up send a reply.
app_exec sh -c 'mkfifo /userdata/cfg/target.ini && echo result=Success >/userdata/cfg/.rUpdateCfg'
rx_skip
service_start
wait_line syslog.log "$LOG" 'UART command version:v1\.11$' 10
pid=$(daemon_pid)
daemon_signal INT
app_exec timeout 10 sh -c 'echo WIFISSID=\"lab\" >/userdata/cfg/target.ini' ||
    fail "start-up did not read the pair data"
expect_code 1202 15
wait_line tethyd.log "$OUT" 'exited with status' 15
text=$(lines_since tethyd.log "$OUT")
assert_in_order "shutdown after a SIGINT during start-up" "$text" \
    "caught signal: 2" "waiting for messageLoop thread exit!!" "exit messageLoop" \
    "[S41_tethyd] tethyd (pid $pid) exited with status 0"
assert_eq 1 "$(count_lines "$text" "caught signal: 2")" "caught-signal lines for one SIGINT"
expect_log "start-up after its SIGINT" "$LOG" "notice Update completed. Result:Success"
app_exec test ! -e /userdata/cfg/.rUpdateCfg || fail "start-up did not remove the result file"
app_exec rm /userdata/cfg/target.ini

note "a second SIGINT while the shutdown waits for a long command: one more line, nothing else"
app_exec sh -c 'echo 1 >/sys/bus/i2c/devices/2-002b/rx_hdp'
service_start
wait_line syslog.log "$LOG" 'Zelk is not under Update process\.' 10
pid=$(daemon_pid)
rx_skip
send_code 2801
# DP present and Zelk absent: the receive thread polls for Zelk for about ten seconds.
wait_line syslog.log "$LOG" 'pool time is 20$' 10
daemon_signal INT
wait_line tethyd.log "$OUT" '^waiting for messageLoop thread exit!!$' 10
daemon_signal INT
assert_no_match 'exit messageLoop' "$(lines_since tethyd.log "$OUT")" \
    "the receive thread was still busy at the second SIGINT"
# The command runs to its end and its reply still goes out.
expect_code 2804 30
wait_line tethyd.log "$OUT" 'exited with status' 15
text=$(lines_since tethyd.log "$OUT")
assert_in_order "shutdown with a second SIGINT" "$text" \
    "caught signal: 2" "waiting for messageLoop thread exit!!" "caught signal: 2"
assert_in_order "shutdown with a second SIGINT" "$text" \
    "waiting for messageLoop thread exit!!" "exit messageLoop" \
    "[S41_tethyd] tethyd (pid $pid) exited with status 0"
for line in "waiting for messageLoop thread exit!!" "exit messageLoop" "caught signal: 2"; do
    printf -v counts '%s%s|' "${counts:-}" "$(count_lines "$text" "$line")"
done
assert_eq "1|1|2|" "$counts" "waiting, exit and caught-signal lines"

note "a port another tethyd holds: the second one reports it like a device it cannot open"
service_start
wait_line syslog.log "$LOG" 'Zelk is not under Update process\.' 10
pid=$(daemon_pid)
log=$(mark syslog.log)
app_spawn second tethyd /dev/ttyACM0 1500000
second=$(cat "$(record second.pid)")
wait_line syslog.log "$log" "tethyd\[$second\]: Zelk is not under Update process\." 10
assert_match '^.*serial/SerialPort\.cpp:[0-9]+: Could not open device /dev/ttyACM0\. Is the device name correct and do you have read/write permission\? \(locked by another process: Resource temporarily unavailable\)$' \
    "$(cat "$(record second.err)")" "stderr of a second daemon on the port"
assert_eq "" "$(cat "$(record second.out)")" "stdout of a second daemon on the port"
log=$(mark syslog.log)
rx_skip
for _ in 1 2 3 4 5 6; do
    send_code 1001
    expect_code 1002
done
expect_silence
readers=$(lines_since syslog.log "$log" | sed -n 's/^.* tethyd\[\([0-9]*\)\]: request cmmmand code: 1001, data:$/\1/p' |
    sort | uniq -c | tr -s ' ')
assert_eq " 6 $pid" "$readers" "daemons that read the six requests"
note "the port released: the second daemon answers within about a second"
log=$(mark syslog.log)
# By its pid: the service script's stop would end every daemon of the device.
app_exec kill -TERM "$pid"
started=$(now_ms)
wait_line syslog.log "$log" "tethyd\[$second\]: messageLoop - serial link up on /dev/ttyACM0$" 10
rx_skip
send_code 1001
expect_code 1002
elapsed=$(($(now_ms) - started))
note "release to answer: ${elapsed} ms"
[[ $elapsed -lt 5000 ]] || fail "the released port was answered after ${elapsed} ms"
wait_line syslog.log "$log" "tethyd\[$second\]: request cmmmand code: 1001, data:$" 10
assert_eq "start messageLoop..." "$(cat "$(record second.out)")" "stdout of the second daemon"
app_exec kill -INT "$second"
second_ended() { [[ -s $(record second.status) ]]; }
wait_for 10 "the second daemon to end after SIGINT" second_ended
assert_eq 0 "$(cat "$(record second.status)")" "exit status of the second daemon"

note "the daemon outlives its logger: the next requests are answered by the same daemon"
service_start
pid=$(daemon_pid)
# Whoever reads the daemon's standard output (the service script's logger) goes.
app_exec sh -c 'out=$(readlink /proc/$0/fd/1) || exit 1
    for fd in /proc/[0-9]*/fd/0; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$out" ] || continue
        p=${fd#/proc/}; kill -KILL "${p%%/*}"
    done' "$pid" || fail "no logger behind the daemon's standard output"
loggerless() { ! app_exec sh -c 'out=$(readlink /proc/$0/fd/1)
    for fd in /proc/[0-9]*/fd/0; do [ "$(readlink "$fd" 2>/dev/null)" = "$out" ] && exit 0; done
    exit 1' "$pid"; }
wait_for 10 "the logger to end" loggerless
rx_skip
# 3001's reply is echoed as "uart send: ..." on standard output first.
for _ in 1 2; do
    send_code 3001
    expect_message 3002 '#{"UARTCMD_VER":"v1.11"}'
done
send_code 1001
expect_code 1002
expect_silence
assert_eq "$pid" "$(daemon_pid)" "the daemon after its logger ended"
daemon_alive || fail "the daemon ended with its logger"

e2e_pass
