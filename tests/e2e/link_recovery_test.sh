#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The serial link comes back by itself: after a hang-up of the daemon's terminal (the daemon
# as an ordinary child and as the leader of its own session) and after its device node was
# gone for a while. The wait costs no CPU and SIGINT still ends the daemon. (The gadget
# restart that keeps the daemon is in usb_test.sh.)
# The perl, awk and sh programs below expand their own variables.
# shellcheck disable=SC2016
source "$(dirname "$0")/lib.sh"

app_start --set START_TETHYD=0
dut=$(app_exec cat /run/appliance/dut) || fail "no pty for the daemon's end"

# hang_up PATH: what a gadget teardown or a cable pull does to the terminal.
hang_up() {
    app_exec perl -MFcntl -e 'sysopen(my $t, $ARGV[0], O_RDWR | O_NOCTTY) or die "open: $!\n";
        ioctl($t, 0x5437, 0) or die "TIOCVHANGUP: $!\n"' "$1" || fail "cannot hang up $1"
}
# CPU ticks (user and system) of a process inside the appliance.
cpu_ticks() { app_exec awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# Times all threads of a process went to sleep by themselves.
wake_ups() {
    app_exec sh -c 'cat /proc/$0/task/*/status' "$1" |
        awk '/^voluntary_ctxt_switches:/ { n += $2 } END { print n }'
}
session_of() { app_exec awk '{ sub(/^.*\) /, ""); print $4 }' "/proc/$1/stat"; }

# spawn_daemon TAG [setsid]: a daemon started by hand; sets PID and LOG.
spawn_daemon() {
    LOG=$(mark syslog.log)
    # shellcheck disable=SC2086 # no second word without setsid
    app_spawn "$1" ${2:-} tethyd /dev/ttyACM0 1500000
    wait_line "$1.out" 0 '^start messageLoop\.\.\.$' 30
    PID=$(cat "$(record "$1.pid")")
    rx_skip
    send_code 1001
    expect_code 1002
}
answers_from() { # answers_from TAG WHAT: 1001 gets 1002 from the same process
    rx_skip
    send_code 1001
    expect_code 1002
    expect_silence
    app_exec test -d "/proc/$PID" || fail "$2: the daemon ended"
    [[ ! -e $(record "$1.status") ]] || fail "$2: the daemon ended"
}
stop_daemon() { # stop_daemon TAG: SIGINT, then the shutdown lines and status 0
    local started elapsed
    started=$(now_ms)
    app_exec kill -INT "$PID"
    ended() { [[ -s $(record "$1.status") ]]; }
    wait_for 15 "the daemon [$1] to end after SIGINT" ended "$1"
    elapsed=$(($(now_ms) - started))
    assert_eq 0 "$(cat "$(record "$1.status")")" "exit status of the daemon [$1] after SIGINT"
    assert_in_order "shutdown of the daemon [$1]" "$(cat "$(record "$1.out")")" \
        "caught signal: 2" "waiting for messageLoop thread exit!!" "exit messageLoop"
    note "SIGINT to exit took ${elapsed} ms"
    # About two seconds by design; the margin is for a loaded machine.
    [[ $elapsed -lt 10000 ]] || fail "SIGINT to exit took ${elapsed} ms"
}

lost_line="notice messageLoop - serial link lost (hang-up), waiting for /dev/ttyACM0"
back_line="notice messageLoop - serial link back on /dev/ttyACM0"

for how in child setsid; do
    what="an ordinary child"
    [[ $how == setsid ]] && what="the leader of its own session"
    note "a hang-up of the terminal of a daemon started as $what: it reopens and answers"
    if [[ $how == setsid ]]; then spawn_daemon "$how" setsid; else spawn_daemon "$how"; fi
    if [[ $how == setsid ]]; then
        assert_eq "$PID" "$(session_of "$PID")" "session of the daemon started with setsid"
    else
        [[ $(session_of "$PID") != "$PID" ]] || fail "the daemon leads its own session"
    fi
    hang_up /dev/ttyACM0
    expect_log "recovery after a hang-up [$how]" "$LOG" "$lost_line" "$back_line"
    answers_from "$how" "after a hang-up [$how]"
    stop_daemon "$how"
done

note "the device node gone for five seconds: the daemon waits without spinning, then answers"
spawn_daemon gone
app_exec rm /dev/ttyACM0
hang_up "$dut"
expect_log "the link lost with its node" "$LOG" "$lost_line"
started=$(now_ms)
cpu=$(cpu_ticks "$PID")
wakes=$(wake_ups "$PID")
# The stimulus itself lasts five seconds; nothing waits for the daemon here.
sleep 5
elapsed=$(($(now_ms) - started))
cpu=$(($(cpu_ticks "$PID") - cpu))
wakes=$(($(wake_ups "$PID") - wakes))
ticks=$(app_exec getconf CLK_TCK)
note "while the node was gone: $cpu CPU ticks (at $ticks/s) and $wakes wake-ups in $elapsed ms"
# Near zero: a spinning loop would use most of the time; polling a few times a second (and
# the main thread's once a second) stays far below 10 wake-ups a second.
[[ $((cpu * 1000 * 10)) -lt $((elapsed * ticks)) ]] ||
    fail "$cpu CPU ticks in $elapsed ms while waiting for the node"
[[ $((wakes * 1000)) -lt $((elapsed * 10)) ]] ||
    fail "$wakes wake-ups in $elapsed ms while waiting for the node"
assert_eq "" "$(daemon_log "$LOG" | grep -F "$back_line")" "link back while its node was gone"
app_exec ln -s "$dut" /dev/ttyACM0
expect_log "the link back with its node" "$LOG" "$back_line"
answers_from gone "after the node came back"
stop_daemon gone

note "SIGINT while the daemon waits for its node: the shutdown, status 0"
spawn_daemon waiting
app_exec rm /dev/ttyACM0
hang_up "$dut"
expect_log "the link lost before SIGINT" "$LOG" "$lost_line"
stop_daemon waiting
app_exec ln -s "$dut" /dev/ttyACM0

e2e_pass
