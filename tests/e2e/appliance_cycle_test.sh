#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The appliance starts and stops cleanly again and again: after each stop no process it
# started runs, no process is left in its namespaces and the host's mount table holds
# nothing of it. A stop after stop --keep takes nothing of another appliance for its own.
source "$(dirname "$0")/lib.sh"

# The start time of a live process (field 22 of its stat), nothing for a gone or dead one.
start_time() {
    local s
    s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    [[ $1 != Z ]] && echo "${20}"
}

host_mounts_before=$(cat /proc/self/mountinfo)
for round in $(seq 1 20); do
    app_start
    daemon_wait_ready 0
    send_code 1001
    expect_code 1002
    pids=$(cat "$APP_DIR"/*.pid)
    namespaces=$(cat "$APP_DIR/namespaces")
    [[ $(wc -l <<<"$namespaces") -eq 5 ]] || fail "round $round: namespaces not recorded"
    dir=$APP_DIR
    stop_ticks=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", $1 * hz }' /proc/uptime)
    app_stop

    [[ ! -e $dir ]] || fail "round $round: $dir is still there"
    while read -r pid started; do
        [[ $(start_time "$pid") != "$started" ]] || fail "round $round: pid $pid still runs"
    done <<<"$pids"
    # All five namespaces must match, and the process must be older than the stop: the kernel
    # hands freed namespace numbers to the next new namespaces, which a parallel test's
    # appliance may be creating right now.
    users=$(find /proc/[0-9]*/ns -mindepth 1 -maxdepth 1 -printf '%h %l\n' 2>/dev/null |
        awk 'NR == FNR { want[$0]; n++; next }
             ($2 in want) { split($1, part, "/"); if (!((part[3], $2) in seen)) hits[part[3]]++; seen[part[3], $2] }
             END { for (p in hits) if (hits[p] == n) print p }' <(echo "$namespaces") - |
        while read -r pid; do
            started=$(start_time "$pid") && [[ $started -le $stop_ticks ]] && echo "$pid"
        done)
    assert_eq "" "$users" "round $round: processes in the appliance's namespaces"
    assert_eq "" "$(grep -F "$dir" /proc/self/mountinfo)" "round $round: host mounts of $dir"
done
note "stop after stop --keep: another appliance in the same namespace numbers is none of its"
app_start
first=$APP
first_dir=$APP_DIR
"$APPLIANCE" stop "$first" --keep || fail "stop --keep failed"
app_start
kept=()
for name in "${E2E_APPS[@]}"; do [[ $name == "$first" ]] || kept+=("$name"); done
E2E_APPS=("${kept[@]}")
# The kernel hands freed namespace numbers to the next new namespaces; here they are made
# the same for certain.
cp "$APP_DIR/namespaces" "$first_dir/namespaces"
out=$("$APPLIANCE" stop "$first" 2>&1) || fail "stop of the kept appliance failed: $out"
assert_eq "" "$out" "what the stop of the kept appliance reported"
[[ ! -e $first_dir ]] || fail "the stop left $first_dir"
send_code 1001
expect_code 1002
"$APPLIANCE" start --name "$first" >/dev/null || fail "start under the name again failed"
"$APPLIANCE" stop "$first" || fail "stop of the appliance started again failed"

# Other work on this host may mount things meanwhile; none of it may be ours.
assert_eq "" "$(diff <(echo "$host_mounts_before") /proc/self/mountinfo | grep -E 'tethy|overlay|/sim')" \
    "host mounts added by the appliance"

e2e_pass
