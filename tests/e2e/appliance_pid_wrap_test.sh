#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The appliance is found by its own init even when the PIDs wrap around during its boot, so
# that the daemons orphaned next to the init get lower PIDs than the init itself: exec still
# reaches it after a reboot has ended those daemons. Runs in a sandbox of its own, whose
# next PID the test sets.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --

pid_max=$(</proc/sys/kernel/pid_max)
next_pid() { echo "$1" >/proc/sys/kernel/ns_last_pid; }
# The init gets a PID high up; once it runs, the next ones start again from the bottom.
next_pid $((pid_max / 2)) || fail "cannot set the next PID"
init_runs() { pgrep -f "^[^ ]*bash $E2E_TOP/tests/bin/appliance-init\$" >/dev/null; }
(wait_until 60 init_runs && next_pid $((pid_max - 3))) &
wrapper=$!
app_start
wait "$wrapper" || fail "the PIDs were not wrapped around while the appliance booted"

read -r nsinit _ <"$APP_DIR/nsinit.pid"
init=$(pgrep -P "$nsinit" -f "^[^ ]*bash $E2E_TOP/tests/bin/appliance-init\$")
children=$(pgrep -P "$nsinit" | tr '\n' ' ')
[[ -n $init && ${children%% *} -lt $init ]] ||
    fail "no daemon got a lower PID than the init ($init; children: $children)"
assert_eq "$init" "$(cut -d' ' -f1 "$APP_DIR/init.pid")" "the init's recorded PID"

daemon_wait_ready 0
(app_exec reboot) 2>/dev/null # it ends with the appliance's processes
app_wait_boot 2
assert_eq 2 "$(app_exec cat /sim/ready)" "boot seen from inside after the reboot"
e2e_pass
