#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `reboot` inside the appliance reboots the appliance, never the host: every name it may be
# called by is the stand-in, and a reboot from a shell or from the daemon (1301) runs the
# appliance's boot sequence again, keeping /userdata and emptying /tmp, while the host's
# boot, its init and a process of this test live on.
source "$(dirname "$0")/lib.sh"

host_boot_id=$(cat /proc/sys/kernel/random/boot_id)
host_init=$(cut -d' ' -f22 /proc/1/stat)
sleep 600 &
sentinel=$!
e2e_on_exit kill "$sentinel" 2>/dev/null

host_unchanged() {
    assert_eq "$host_boot_id" "$(cat /proc/sys/kernel/random/boot_id)" "host boot id"
    assert_eq "$host_init" "$(cut -d' ' -f22 /proc/1/stat)" "start time of the host's init"
    kill -0 "$sentinel" 2>/dev/null || fail "a host process of this test did not survive"
}

app_start
daemon_wait_ready 0

note "every reboot on the appliance's PATH is the stand-in"
found=$(app_exec sh -c 'for d in $(echo "$PATH" | tr : " "); do [ -e "$d/reboot" ] && echo "$d/reboot"; done')
[[ -n $found ]] || fail "no reboot on the appliance's PATH"
for path in $found; do
    app_exec cmp -s "$path" "$E2E_TOP/tests/bin/reboot" || fail "$path is not the stand-in"
done

note "reboot from a shell"
app_exec sh -c 'touch /userdata/kept /tmp/dropped'
out=$(mark tethyd.log)
(app_exec reboot) 2>/dev/null # it ends with the appliance's processes
app_wait_boot 2
host_unchanged
app_exec test -e /userdata/kept || fail "/userdata lost a file in the reboot"
app_exec test ! -e /tmp/dropped || fail "/tmp kept a file through the reboot"
daemon_wait_ready "$out"
send_code 1001
expect_code 1002

note "reboot from the daemon (1301)"
calls=$(mark calls.log)
out=$(mark tethyd.log)
send_code 1301
expect_code 1302
app_wait_boot 3
assert_match $'^reboot\t\t/\ttethyd$' "$(lines_since calls.log "$calls" | grep '^reboot')" \
    "the reboot call"
host_unchanged
daemon_wait_ready "$out"
send_code 1001
expect_code 1002

e2e_pass
