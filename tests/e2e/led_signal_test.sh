#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The LED owner on the appliance's session bus receives exactly the state codes the daemon
# signals, in order: through the device's own LED command (dbus-launch, /tmp/dbus_env,
# dbus-send) to the real bus. A burst of signals leaves no bus daemon behind.
source "$(dirname "$0")/lib.sh"

app_start
daemon_wait_ready 0

# Bus daemons that run, zombies left out.
bus_daemons() { app_exec ps -e -o stat=,comm= | awk '$2 == "dbus-daemon" && $1 !~ /^Z/' | wc -l; }
before=$(bus_daemons)
[[ $before -ge 1 ]] || fail "the appliance's own session bus is not running"

# request|reply|LED code
updating="2901|2902|21"
failed="3101|3102|25"
requests=()
for i in $(seq 0 47); do
    # A mix with runs of either kind.
    if (((i * 7 / 3) % 2 == 0)); then requests+=("$updating"); else requests+=("$failed"); fi
    [[ $i == 23 ]] && requests+=(pairing)
done

note "48 LED requests (2901, 3101) and one pairing, each after the previous reply"
led=$(mark led.log)
expected=()
for r in "${requests[@]}"; do
    if [[ $r == pairing ]]; then
        send_code 1101 '#{"essid":"bench-net","wifisec":"wpa2psk/aes","psk":"pa#ss","target_addr":"10.0.0.2"}'
        expect_code 1102 20
        expected+=(20 23)
        continue
    fi
    IFS='|' read -r request reply code <<<"$r"
    send_code "$request"
    expect_code "$reply"
    expected+=("$code")
done
all_seen() { [[ $(lines_since led.log "$led" | wc -l) -ge ${#expected[@]} ]]; }
wait_for 20 "${#expected[@]} LED states" all_seen
want=$(printf '%s\n' "${expected[@]}")
assert_eq "${want%$'\n'}" "$(lines_since led.log "$led")" "LED states, in order"
assert_eq 50 "${#expected[@]}" "LED signals sent"

note "no bus daemon left behind (there were $before)"
settled() { [[ $(bus_daemons) -le $before ]]; }
wait_for 10 "the bus daemons to go back to $before (now $(bus_daemons))" settled

e2e_pass
