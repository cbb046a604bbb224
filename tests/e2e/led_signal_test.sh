#!/usr/bin/env bash
# The LED owner on the appliance's session bus receives exactly the state codes the daemon
# signals, in order: through the device's own LED command (dbus-launch, /tmp/dbus_env,
# dbus-send) to the real bus.
source "$(dirname "$0")/lib.sh"

app_start
daemon_wait_ready 0

# request, reply, LED codes expected in order
cases=(
    "3101|3102|25"
    "2901|2902|21"
)
for c in "${cases[@]}"; do
    IFS='|' read -r request reply leds <<<"$c"
    note "$request: reply $reply, LED $leds"
    led=$(mark led.log)
    send_code "$request"
    expect_code "$reply"
    wait_line led.log "$led" . 10
    assert_eq "$leds" "$(lines_since led.log "$led")" "LED states after $request"
done

note "a pairing: LED 20 while it runs, then 23"
led=$(mark led.log)
send_code 1101 '#{"essid":"bench-net","wifisec":"wpa2psk/aes","psk":"pa#ss","target_addr":"10.0.0.2"}'
expect_code 1102 20
wait_line led.log "$led" '^23$' 10
assert_eq $'20\n23' "$(lines_since led.log "$led")" "LED states of a pairing"

e2e_pass
