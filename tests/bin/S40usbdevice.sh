#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Stand-in for the device's USB gadget script: (re)builds the composite gadget from the
# function tokens in /tmp/.usb_config. The gadget's configuration name lists the functions
# (for example acm_adb); the serial link /dev/ttyACM0 exists only while the acm function
# does, and a restart takes it away for as long as the rebuild lasts, as on the device.
set -uo pipefail
source /usr/lib/appliance/sim-lib.sh
sim_load_scenario
sim_record S40usbdevice.sh "$@"

config_name=/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration
link=/dev/ttyACM0

build_gadget() {
    [[ -e /tmp/.usb_config ]] || cp /etc/init.d/.usb_config /tmp/.usb_config 2>/dev/null ||
        : >/tmp/.usb_config
    local functions=() f old
    for f in acm adb ums; do
        grep -q "usb_${f}_en" /tmp/.usb_config && functions+=("$f")
    done
    old=$(<"$config_name")
    (IFS=_; echo "${functions[*]}") >"$config_name"
    if [[ " ${functions[*]} " == *" acm "* ]]; then
        ln -sfn "$(<"$APPLIANCE_RUN/dut")" "$link"
    else
        rm -f "$link"
    fi
    sim_boot_log "gadget: '${old}' -> '$(<"$config_name")'"
}

case ${1:-} in
    start) build_gadget ;;
    restart)
        [[ $USB_LINK_DROP == 1 ]] && rm -f "$link"
        build_gadget
        ;;
    stop)
        rm -f "$link"
        : >"$config_name"
        ;;
    *) echo "Usage: $0 {start|stop|restart}" >&2; exit 1 ;;
esac
exit 0
