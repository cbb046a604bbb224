#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The LED requests and the DisplayPort check, end to end: replies on the serial link, the
# state codes the LED owner hears on the session bus, and which of the device's processes
# (the main application Zelk, its keeper named after the zZelkDaemon init entry,
# wpa_supplicant) survive.
source "$(dirname "$0")/lib.sh"

# expect_leds WHAT MARK CODE...: the LED owner receives exactly these codes after MARK.
expect_leds() {
    local what=$1 from=$2
    shift 2
    local n=$#
    heard() { [[ $(lines_since led.log "$from" | wc -l) -ge $n ]]; }
    wait_for 20 "$what: $n LED signal(s)" heard
    assert_eq "$(printf '%s\n' "$@")" "$(lines_since led.log "$from")" "$what: LED states"
}

# pids NAME: the PIDs of the processes of that name inside, as pidof prints them.
pids() { app_exec pidof "$1" || true; }

gone() { [[ -z $(pids "$1") ]]; }
gone_pid() { [[ " $(pids Zelk) " != *" $1 "* ]]; }

set_rx_hdp() {
    printf '%s' "$1" | app_exec sh -c 'cat >/sys/bus/i2c/devices/2-002b/rx_hdp' ||
        fail "cannot write rx_hdp"
}

# dp_check REPLY SECONDS: one 2801, answered REPLY within SECONDS, with one LED 26 and the
# request's log lines from LOG on; sets LOG (syslog mark) and ELAPSED (ms).
dp_check() {
    local led
    led=$(mark led.log)
    LOG=$(mark syslog.log)
    local started
    started=$(now_ms)
    send_code 2801
    expect_code "$1" "$2"
    ELAPSED=$(($(now_ms) - started))
    expect_leds "2801 answered $1" "$led" 26
}

# The countdown of the Zelk polls that the 2801 after LOG logged.
polls() { daemon_log "$LOG" | sed -n 's/^notice pool time is //p' | tr '\n' ' '; }

app_start
daemon_wait_ready 0

note "LED requests: the reply, the log line and the state code the LED owner hears"
# request | reply | LED state | log line
cases=(
    "2901|2902|21|ctrlLEDtoUpdating - Set LED to updating status"
    "3101|3102|25|ctrlLEDtoUpdateFail - Set LED to update fail status"
)
for c in "${cases[@]}"; do
    IFS='|' read -r request reply state line <<<"$c"
    led=$(mark led.log)
    log=$(mark syslog.log)
    send_code "$request"
    expect_code "$reply"
    expect_leds "$request" "$led" "$state"
    expect_log "$request" "$log" "notice request cmmmand code: $request, data:" "notice $line"
done

zelk=$(pids Zelk)
wpa=$(pids wpa_supplicant)
keeper=$(pids S60zZelkDaemon)
[[ -n $zelk && -n $wpa && -n $keeper ]] ||
    fail "the appliance booted without Zelk [$zelk], wpa_supplicant [$wpa] or its keeper [$keeper]"

note "no DP on the link (rx_hdp): 2803, and every process keeps running"
# rx_hdp content | the buffer as logged
for c in $'0\n|0 ' "|0" $'2\n0\n|0 '; do
    IFS='|' read -r -d '' content logged <<<"$c"
    logged=${logged%$'\n'}
    set_rx_hdp "$content"
    dp_check 2803 20
    expect_log "rx_hdp $(printf '%q' "$content")" "$LOG" \
        "notice checkDpSupport - rx_hdp=$logged, supported is 0" "notice USB doesn't support DP"
    assert_eq "$zelk|$wpa|$keeper" "$(pids Zelk)|$(pids wpa_supplicant)|$(pids S60zZelkDaemon)" \
        "processes after a 2801 without DP"
done

note "DP on a later line of rx_hdp, Zelk running: 2802, Zelk and wpa_supplicant stopped"
set_rx_hdp $'0\n1\n'
dp_check 2802 20
expect_log "2801 with Zelk" "$LOG" "notice checkDpSupport - rx_hdp=1 , supported is 1" \
    "notice pool time is 20" "notice find Zelk PID" "notice kill pid: $zelk ,ret:0"
wait_for 10 "Zelk ($zelk) to be gone" gone Zelk
wait_for 10 "wpa_supplicant ($wpa) to be gone" gone wpa_supplicant
assert_eq "$keeper" "$(pids S60zZelkDaemon)" "the keeper after Zelk was found"

note "Zelk absent: 2804 after the whole wait, and the zZelkDaemon entry's process stopped"
dp_check 2804 40
# Twenty waits of half a second can only be longer on a loaded machine, never shorter.
[[ $ELAPSED -ge 9500 ]] || fail "2804 came after ${ELAPSED} ms, before the polls were done"
assert_eq "$(seq -s ' ' 20 -1 0) " "$(polls)" "polls for an absent Zelk"
expect_log "2801 without Zelk" "$LOG" "notice pool time is 0" "notice Can't find Zelk PID" \
    "notice kill_zZelkDaemon - Find S60zZelkDaemon"
# The entry's name may be quoted for the shell.
assert_match "^notice kill_zZelkDaemon - command: killall ('S60zZelkDaemon'|S60zZelkDaemon)$" \
    "$(daemon_log "$LOG" | grep 'command: ')" "the keeper's kill command"
wait_for 10 "the keeper ($keeper) to be gone" gone S60zZelkDaemon

note "once the keeper was stopped, Zelk is looked for only twice; of several, the first goes"
# Two of them, started by hand; pidof's first PID is the one to go.
app_exec sh -c 'for i in 1 2; do setsid Zelk infinity </dev/null >/dev/null 2>&1 & done'
started() { [[ $(wc -w <<<"$(pids Zelk)") -eq 2 ]]; }
wait_for 10 "two Zelk processes" started
read -r first second <<<"$(pids Zelk)"
dp_check 2802 20
assert_eq "1 " "$(polls)" "polls for a running Zelk after the keeper was stopped"
expect_log "2801 with two Zelk" "$LOG" "notice find Zelk PID" "notice kill pid: $first ,ret:0"
wait_for 10 "the first Zelk ($first) to be gone" gone_pid "$first"
assert_eq "$second" "$(pids Zelk)" "Zelk processes after the 2801"
app_exec kill -KILL "$second"
wait_for 10 "the second Zelk ($second) to be gone" gone Zelk

dp_check 2804 20
assert_eq "1 0 " "$(polls)" "polls for an absent Zelk after the keeper was stopped"
expect_log "2801 after the keeper was stopped" "$LOG" "notice Can't find Zelk PID" \
    "notice kill_zZelkDaemon - Find S60zZelkDaemon"

note "no zZelkDaemon entry any more: 2804, and the next 2801 waits the whole time again"
app_exec mv /etc/init.d/S60zZelkDaemon /etc/init.d/S60zelk || fail "cannot rename the entry"
dp_check 2804 20
assert_eq "1 0 " "$(polls)" "polls when the entry has gone"
expect_log "2801 without the entry" "$LOG" "notice Can't find Zelk PID"
assert_eq "" "$(daemon_log "$LOG" | grep kill_zZelkDaemon)" "keeper lines without the entry"
dp_check 2804 40
assert_eq "$(seq -s ' ' 20 -1 0) " "$(polls)" "polls after a search that found no entry"

e2e_pass
