#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The daemon's service script as installed on the device (busybox ash, busybox
# start-stop-daemon): status, stop, start, restart by hand and by the daemon itself, a start
# while the serial node is missing, and a stop of a daemon that ignores SIGTERM.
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

note "stop of a daemon that ignores SIGTERM: SIGKILL after the bound"
app_exec $script stop || fail "stop failed"
# A stand-in under the daemon's name; the real tethyd always ends on SIGTERM.
app_exec sh -c 'mkdir -p /run/stubborn && printf "#!/bin/sh\ntrap \"\" TERM\nwhile :; do sleep 1; done\n" >/run/stubborn/tethyd &&
    chmod 0755 /run/stubborn/tethyd && cp /etc/default/tethyd /run/stubborn/settings &&
    printf "DAEMON=/run/stubborn/tethyd\nSTOP_WAIT=2\n" >>/etc/default/tethyd' ||
    fail "cannot set up the stand-in"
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
