#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Firmware update flow: 1201 is accepted (1204) before the update script runs, the device
# reboots, and the daemon of the next boot answers 1202 or 1203 from the result file it then
# deletes. Update failure reports (1211, 1221, 1231) get no reply: a log line and the LED.
source "$(dirname "$0")/lib.sh"

result_file=/userdata/cfg/.rUpdateCfg
app_start
daemon_wait_ready 0

note "update failure reports: logged, LED 25, no reply"
for code in 1211 1221 1231; do
    led=$(mark led.log)
    log=$(mark syslog.log)
    send_code "$code"
    wait_line syslog.log "$log" "Update failed\. error code:$code\$" 10
    wait_line syslog.log "$log" 'DoUpdateFail - Set LED to update fail status$' 10
    wait_line led.log "$led" . 10
    assert_eq 25 "$(lines_since led.log "$led")" "LED states after $code"
    # The daemon answers in order: anything for the report would come before this reply.
    send_code 1001
    expect_code 1002
    expect_silence
done

# script's action | lines it writes into the result file | late reply | result it logs
cases=(
    "apply||1202|Success"
    "none||1203|Failure"
    "apply|result=Failure|1203|Failure"
)
n=0
for c in "${cases[@]}"; do
    IFS='|' read -r update lines reply value <<<"$c"
    n=$((n + 1))
    note "1201, the script does [$update${lines:+, writes $lines}]: $reply after the reboot"
    # The script waits for its release, so 1204 must have come while it ran.
    app_set UPDATE="$update" UPDATE_LINES="$lines" UPDATE_RELEASE="update-go-$n"
    calls=$(mark calls.log)
    log=$(mark syslog.log)
    boots=$(app_boots)
    send_code 1201
    expect_code 1204
    wait_line calls.log "$calls" $'^xS99_checkUpdate\tstart\t[^\t]*\ttethyd$' 10
    touch "$(record "update-go-$n")"
    wait_line calls.log "$calls" $'^reboot\t\t[^\t]*\ttethyd$' 20
    app_wait_boot $((boots + 1))
    expect_code "$reply" 30
    wait_line syslog.log "$log" "Update completed\. Result:$value\$" 10
    gone() { ! app_exec test -e "$result_file"; }
    wait_for 10 "$result_file to be deleted" gone
    expect_silence
done

e2e_pass
