#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The board's USB gadget: a configfs composite gadget "rockchip" bound to the emulated
# controller, its functions chosen by the tokens in /tmp/.usb_config (made from the
# persistent /etc/init.d/.usb_config at boot). The serial function is always there; mass
# storage serves /userdata/ums_shared.img for usb_ums_en. adb has no function driver in this
# kernel, so usb_adb_en only names it in the configuration string, where the daemon reads it.
# restart unbinds, rebuilds and rebinds: the peer's side sees the device leave and return.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
gadget=/sys/kernel/config/usb_gadget/rockchip
config=$gadget/configs/b.1
udc=dummy_udc.0
image=/userdata/ums_shared.img

log() { logger -t S40usbdevice "$*"; }

tokens() {
    [ -e /tmp/.usb_config ] || cp /etc/init.d/.usb_config /tmp/.usb_config 2>/dev/null ||
        : >/tmp/.usb_config
}
wants() { grep -q "$1" /tmp/.usb_config; }

unbind() {
    [ -d "$gadget" ] || return 0
    [ -z "$(cat "$gadget/UDC")" ] || echo "" >"$gadget/UDC"
    # The serial function stays, so /dev/ttyGS0 outlives a rebuild.
    [ -L "$config/f2" ] && rm "$config/f2"
    [ -d "$gadget/functions/mass_storage.0" ] && rmdir "$gadget/functions/mass_storage.0"
    return 0
}

build() {
    tokens
    if [ ! -d "$gadget" ]; then
        mkdir -p "$gadget/strings/0x409" "$config/strings/0x409"
        echo 0x2207 >"$gadget/idVendor"
        echo 0x0019 >"$gadget/idProduct"
        echo Rockchip >"$gadget/strings/0x409/manufacturer"
        echo rv1126b >"$gadget/strings/0x409/product"
        sed -n 's/^Serial[[:space:]]*: *//p' /proc/cpuinfo >"$gadget/strings/0x409/serialnumber"
        mkdir "$gadget/functions/acm.gs0"
        ln -s "$gadget/functions/acm.gs0" "$config/f1"
    fi
    name=acm
    if wants usb_adb_en; then
        name=${name}_adb
    fi
    if wants usb_ums_en; then
        if [ -f "$image" ]; then
            mkdir "$gadget/functions/mass_storage.0"
            echo 1 >"$gadget/functions/mass_storage.0/lun.0/removable"
            echo "$image" >"$gadget/functions/mass_storage.0/lun.0/file"
            ln -s "$gadget/functions/mass_storage.0" "$config/f2"
            name=${name}_ums
        else
            log "no $image: mass storage left out"
        fi
    fi
    echo "$name" >"$config/strings/0x409/configuration"
    echo "$udc" >"$gadget/UDC" || { log "cannot bind $udc"; return 1; }
    log "gadget bound as $name"
}

case $1 in
    start) build ;;
    restart) unbind && build ;;
    stop) unbind ;;
    *) echo "Usage: $0 {start|stop|restart}" >&2; exit 1 ;;
esac
