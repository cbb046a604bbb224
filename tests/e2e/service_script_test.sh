#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The daemon's service script as installed on the device (busybox ash, busybox
# start-stop-daemon): status, stop, start, restart by hand and by the daemon itself, starts and
# restarts at the same time with and without flock, locks left behind or held, LOCK_WAIT values
# that are no number, pid files that name no daemon or another process, a start while the
# serial node is missing or that comes after it, and a stop of a daemon that ignores SIGTERM.
source "$(dirname "$0")/lib.sh"

app_start

script=/etc/init.d/S41_tethyd

# link_answers: the daemon reads the link and answers a keep-alive.
link_answers() {
    send_code 1001
    expect_code 1002 10
    expect_silence
}

no_tethyd_left() {
    app_exec sh -c 'for p in /proc/[0-9]*; do
        [ "$(cat "$p/comm" 2>/dev/null)" = tethyd ] && exit 1
    done; exit 0'
}

# service VERB: runs the installed script itself (the stand-in in front only notes calls).
service() { app_exec /usr/lib/appliance/S41_tethyd "$@"; }

# The processes that run the daemon's executable, whatever they are called.
daemons() {
    app_exec sh -c 'n=0; for p in /proc/[0-9]*; do
        [ "$p/exe" -ef /usr/bin/tethyd ] && n=$((n + 1)); done; echo $n'
}

# at_once VERB: two calls of the script at the same moment; their outputs in VERB1.out and
# VERB2.out of the records.
at_once() {
    app_exec sh -c 's=/usr/lib/appliance/S41_tethyd
        "$s" "$0" >"/sim/${0}1.out" 2>&1 & "$s" "$0" >"/sim/${0}2.out" 2>&1 & wait' "$1"
}

note "the script runs under busybox ash"
assert_eq "#!/bin/sh" "$(app_exec head -n 1 /usr/lib/appliance/S41_tethyd)" "interpreter line"
assert_match 'busybox$' "$(app_exec readlink -f /bin/sh)" "/bin/sh on the appliance"

note "status of the daemon started at boot, which logged its version"
daemon_wait_ready 0
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$TETHY_BUILD_DIR/CMakeCache.txt")
expect_log "start-up" 0 "notice tethyd version:$version" "notice UART command version:v1.11"
pid=$(daemon_pid) || fail "no pid file after boot"
out=$(service status) || fail "status of a running daemon failed"
assert_eq "tethyd is running (pid $pid)" "$out" "status output"
link_answers

note "restart by hand: another process, and it answers"
out=$(mark tethyd.log)
app_exec $script restart || fail "restart failed"
new_daemon_since "$pid" || fail "restart left the same daemon ($pid)"
daemon_wait_ready "$out"
assert_in_order "the old daemon's end" "$(lines_since tethyd.log "$out")" \
    "[S41_tethyd] tethyd (pid $pid) exited with status 143"
link_answers

note "stop: no tethyd left, status says so"
app_exec $script stop || fail "stop failed"
no_tethyd_left || fail "a tethyd still runs after stop"
app_exec test ! -e /run/tethyd.pid || fail "stop left the pid file"
out=$(service status)
assert_eq "3 tethyd is not running" "$? $out" "status of a stopped daemon"
app_exec $script stop || fail "stop of a stopped daemon failed"

note "start: the daemon answers"
out=$(mark tethyd.log)
app_exec $script start || fail "start failed"
daemon_wait_ready "$out"
link_answers

note "a restart asked by the daemon itself (1501) completes, and the new daemon answers"
pid=$(daemon_pid)
calls=$(mark calls.log)
out=$(mark tethyd.log)
send_code 1501 '#{"usb_adb":"false"}'
expect_code 1502 20
restarted() { new_daemon_since "$pid"; }
wait_for 30 "a new daemon after 1501" restarted
daemon_wait_ready "$out"
assert_eq $'S40usbdevice.sh\trestart\ttethyd\nS41_tethyd\trestart\ttethyd' "$(calls_since "$calls")" \
    "scripts run by 1501"
link_answers

# Without one lock around them, two at once left two daemons in about a third of the trials.
# The lock needs no flock: every other trial runs with flock gone (a busybox without the
# applet and without util-linux), the others with it there.
flock_gone() { # flock_gone yes|no
    if [[ $1 == yes ]]; then
        app_exec mount --bind /bin/false /usr/bin/flock || fail "cannot hide flock"
        ! app_exec flock -n /run true 2>/dev/null || fail "flock still works"
    else
        app_exec umount /usr/bin/flock || fail "cannot bring flock back"
    fi
}
no_lock_left() {
    assert_eq "" "$(app_exec sh -c 'ls -d /run/tethyd.lock* 2>/dev/null')" "$1: locks left"
}
trials=20
note "two restarts at once, $trials times: each stops one daemon and starts one, one is left"
for trial in $(seq 1 "$trials"); do
    [[ $((trial % 2)) == 1 ]] && flock_gone yes
    at_once restart || fail "trial $trial: a restart failed"
    for r in restart1 restart2; do
        assert_eq $'Stopping tethyd: OK\nStarting tethyd: OK' "$(cat "$(record "$r.out")")" \
            "trial $trial: output of $r"
    done
    assert_eq 1 "$(daemons)" "trial $trial: daemons after two restarts"
    no_lock_left "trial $trial"
    [[ $((trial % 2)) == 1 ]] && flock_gone no
done

note "two starts at once, $trials times: one starts the daemon, the other finds it"
for trial in $(seq 1 "$trials"); do
    [[ $((trial % 2)) == 1 ]] && flock_gone yes
    service stop >/dev/null || fail "trial $trial: stop failed"
    at_once start || fail "trial $trial: a start failed"
    pid=$(daemon_pid) || fail "trial $trial: no pid file"
    assert_eq $'Starting tethyd: OK\ntethyd is already running (pid '"$pid)" \
        "$(cat "$(record start1.out)" "$(record start2.out)" | sort)" "trial $trial: outputs"
    assert_eq 1 "$(daemons)" "trial $trial: daemons after two starts"
    no_lock_left "trial $trial"
    [[ $((trial % 2)) == 1 ]] && flock_gone no
done

# The lock is the symlink /run/tethyd.lock naming its holder as PID:START (the start time in
# /proc/PID/stat). One left by a holder that has gone is taken over; one of a running holder
# is waited for.
init_start=$(app_exec awk '{ print $22 }' /proc/1/stat)
note "a start finds a lock left behind: it takes it over and starts the daemon"
while IFS='|' read -r what setup; do
    service stop >/dev/null || fail "$what: stop failed"
    app_exec sh -c "$setup" || fail "$what: cannot leave the lock"
    assert_eq "Starting tethyd: OK" "$(service start 2>&1)" "$what: start"
    assert_eq 1 "$(daemons)" "$what: daemons"
    no_lock_left "$what"
done <<LOCKS
a holder that has gone|ln -s 4194304:1234 /run/tethyd.lock
a pid handed on to another process|ln -s 1:$((init_start + 1)) /run/tethyd.lock
a plain file, as flock left it|echo >/run/tethyd.lock
a breaker of the lock that has gone too|ln -s 4194304:1 /run/tethyd.lock && ln -s 4194305:1 /run/tethyd.lock.break-4194304:1
LOCKS

note "a start finds the lock of a holder at work: it waits LOCK_WAIT, then gives up"
service stop >/dev/null || fail "stop failed"
app_exec ln -s "1:$init_start" /run/tethyd.lock
started=$(now_ms)
out=$(app_exec env LOCK_WAIT=1 /usr/lib/appliance/S41_tethyd start 2>&1)
assert_eq "1 tethyd: another start or stop is still at work (/var/run/tethyd.lock)" "$? $out" \
    "start while the lock is held"
elapsed=$(($(now_ms) - started))
[[ $elapsed -ge 1000 && $elapsed -lt 8000 ]] || fail "the held lock was waited for ${elapsed} ms"
assert_eq "1:$init_start" "$(app_exec readlink /run/tethyd.lock)" "the holder's lock after the wait"
assert_eq 0 "$(daemons)" "daemons after the refused start"
app_exec rm /run/tethyd.lock

note "LOCK_WAIT that is no number of seconds: a warning, and the default wait"
# shellcheck disable=SC2016 # meant literally
for value in abc -5 99999999999999999999 '$(touch /run/ran)' '1 2' ' '; do
    out=$(app_exec env "LOCK_WAIT=$value" /usr/lib/appliance/S41_tethyd start 2>&1)
    assert_eq "0 tethyd: LOCK_WAIT=$value is no number of seconds, waiting 45 s
Starting tethyd: OK" "$? $out" "start with LOCK_WAIT=[$value]"
    assert_eq 1 "$(daemons)" "daemons with LOCK_WAIT=[$value]"
    service stop >/dev/null || fail "stop failed"
done
app_exec test ! -e /run/ran || fail "a command in LOCK_WAIT ran"
assert_eq "Starting tethyd: OK" "$(app_exec env LOCK_WAIT=010 /usr/lib/appliance/S41_tethyd start 2>&1)" \
    "start with LOCK_WAIT=010"
out=$(mark tethyd.log)
service restart >/dev/null || fail "restart failed"
daemon_wait_ready "$out"
link_answers

note "the pid file removed while the daemon runs: start finds the daemon and names it again"
pid=$(daemon_pid)
app_exec rm /run/tethyd.pid
assert_eq "tethyd is running (pid $pid)" "$(service status)" "status without a pid file"
assert_eq "tethyd is already running (pid $pid)" "$(service start)" "start without a pid file"
assert_eq "$pid" "$(daemon_pid)" "the pid file after start"
assert_eq 1 "$(daemons)" "daemons after start"

note "the pid file names the daemon's parent shell: running, and start makes no second"
parent=$(app_exec awk '{ print $4 }' "/proc/$pid/stat")
app_exec sh -c 'echo "$0" >/run/tethyd.pid' "$parent"
assert_eq "tethyd is running (pid $pid)" "$(service status)" "status"
assert_eq "tethyd is already running (pid $pid)" "$(service start)" "start"
assert_eq 1 "$(daemons)" "daemons after start"
link_answers

note "the pid file names another program called tethyd, with the daemon's argv[0] and device"
# A copy of bash: its name, its argv[0] and its arguments are the daemon's, only its
# executable is not. It waits on a FIFO that nobody writes.
app_exec sh -c 'mkdir -p /run/other && cp /usr/bin/bash /run/other/tethyd &&
    mkfifo /run/other/fifo' || fail "cannot set up the other program"
app_spawn other bash -c 'exec -a /usr/bin/tethyd /run/other/tethyd \
    -c "exec 3<>/run/other/fifo; read -r _ <&3" /dev/ttyACM0 1500000'
other=$(cat "$(record other.pid)")
e2e_on_exit "app_exec kill -KILL $other 2>/dev/null"
other_alive() { app_exec test "/proc/$other/exe" -ef /run/other/tethyd; }
wait_for 10 "the other program to run" other_alive
assert_eq tethyd "$(app_exec cat "/proc/$other/comm")" "the other program's name"
app_exec sh -c 'echo "$0" >/run/tethyd.pid' "$other"
assert_eq "tethyd is running (pid $pid)" "$(service status)" "status with the daemon"
assert_eq "Stopping tethyd: OK" "$(service stop)" "stop with the daemon"
other_alive || fail "stop ended the other program"
assert_eq 0 "$(daemons)" "daemons after stop"
app_exec sh -c 'echo "$0" >/run/tethyd.pid' "$other"
out=$(service status)
assert_eq "3 tethyd is not running" "$? $out" "status without the daemon"
assert_eq "tethyd is not running" "$(service stop)" "stop without the daemon"
other_alive || fail "stop without the daemon ended the other program"
app_exec sh -c 'echo "$0" >/run/tethyd.pid' "$other"
out=$(mark tethyd.log)
assert_eq "Starting tethyd: OK" "$(service start)" "start"
daemon_wait_ready "$out"
link_answers
other_alive || fail "start ended the other program"
app_exec kill -KILL "$other"

note "start while the serial node is missing: it waits, then starts once the node is back"
app_exec $script stop || fail "stop failed"
dut=$(app_exec readlink /dev/ttyACM0) || fail "no serial node"
app_exec rm /dev/ttyACM0
out=$(mark tethyd.log)
app_spawn nodestart $script start
waiting() { grep -q 'waiting up to .* for /dev/ttyACM0' "$(record nodestart.out)"; }
wait_for 10 "start to wait for the node" waiting
app_exec test ! -e /run/tethyd.pid || fail "start did not wait for the node"
[[ ! -e $(record nodestart.status) ]] || fail "start gave up at once"
app_exec ln -s "$dut" /dev/ttyACM0
started() { [[ -s $(record nodestart.status) ]]; }
wait_for 20 "start to end" started
assert_eq 0 "$(cat "$(record nodestart.status)")" "exit status of the waiting start"
daemon_wait_ready "$out"
link_answers

note "the node comes only after DEVICE_WAIT: the daemon started anyway answers once it is there"
app_exec $script stop || fail "stop failed"
app_exec rm /dev/ttyACM0
app_exec sh -c 'cp /etc/default/tethyd /run/settings.saved && echo DEVICE_WAIT=0 >>/etc/default/tethyd'
out=$(mark tethyd.log)
log=$(mark syslog.log)
assert_eq $'tethyd: no /dev/ttyACM0, starting anyway\nStarting tethyd: OK' \
    "$(app_exec $script start 2>&1 | grep -v 'waiting up to')" "start without the node"
app_exec ln -s "$dut" /dev/ttyACM0
daemon_wait_ready "$out"
wait_line syslog.log "$log" 'messageLoop - serial link up on /dev/ttyACM0$' 10
link_answers
assert_eq "tethyd is running (pid $(daemon_pid))" "$(service status)" "status of the late daemon"
app_exec cp /run/settings.saved /etc/default/tethyd || fail "cannot restore the settings"

note "stop of a daemon that ignores SIGTERM: SIGKILL after the bound"
app_exec $script stop || fail "stop failed"
# A stand-in, as the real tethyd always ends on SIGTERM: a copy of bash under the daemon's
# name, so that it is its own executable, and its "device" the script it runs.
app_exec sh -c 'mkdir -p /run/stubborn && cp /usr/bin/bash /run/stubborn/tethyd &&
    mkfifo /run/stubborn/fifo &&
    printf "trap \"\" TERM\nexec 3<>/run/stubborn/fifo\nread -r _ <&3\n" >/run/stubborn/script &&
    cp /etc/default/tethyd /run/stubborn/settings &&
    printf "DAEMON=/run/stubborn/tethyd\nDEVICE=/run/stubborn/script\nDEVICE_WAIT=0\nSTOP_WAIT=2\n" \
        >>/etc/default/tethyd' || fail "cannot set up the stand-in"
out=$(mark tethyd.log)
app_exec $script start || fail "start of the stand-in failed"
pid=$(daemon_pid) || fail "no pid of the stand-in"
started=$(now_ms)
app_exec $script stop || fail "stop of the stand-in failed"
elapsed=$(($(now_ms) - started))
no_tethyd_left || fail "the stand-in survived stop"
wait_line tethyd.log "$out" 'exited with status' 10
assert_eq "[S41_tethyd] tethyd (pid $pid) exited with status 137" \
    "$(lines_since tethyd.log "$out" | grep 'exited with status')" "how the stand-in ended"
note "stop took ${elapsed} ms with STOP_WAIT=2"
[[ $elapsed -ge 2000 ]] || fail "SIGKILL came before the bound (${elapsed} ms)"
# The bound, one more second of the clock's granularity, and a margin for a loaded machine.
[[ $elapsed -lt 8000 ]] || fail "stop took ${elapsed} ms"
app_exec cp /run/stubborn/settings /etc/default/tethyd || fail "cannot restore the settings"

e2e_pass
