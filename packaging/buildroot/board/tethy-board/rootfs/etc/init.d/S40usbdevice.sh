#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The board's USB gadget: a configfs composite gadget "rockchip" bound to the emulated
# controller, its functions chosen by the tokens in /tmp/.usb_config (made from the
# persistent /etc/init.d/.usb_config at boot). The serial function is always there; mass
# storage serves /userdata/ums_shared.img for usb_ums_en. adb has no function driver in this
# kernel, so usb_adb_en only names it in the configuration string, where the daemon reads it.
# restart unbinds, rebuilds and rebinds: the peer's side sees the device leave and return.

# Buildroot's name for what a start script starts; no process stays.
# shellcheck disable=SC2034 # the form names it; nothing reads it here
DAEMON="usbdevice.sh"
GADGET="/sys/kernel/config/usb_gadget/rockchip"
CONFIG="$GADGET/configs/b.1"
UDC="dummy_udc.0"
IMAGE="/userdata/ums_shared.img"

log() {
	logger -t S40usbdevice "$*"
}

tokens() {
	[ -e /tmp/.usb_config ] || cp /etc/init.d/.usb_config /tmp/.usb_config 2>/dev/null ||
		: >/tmp/.usb_config
}

wants() {
	grep -q "$1" /tmp/.usb_config
}

unbind() {
	[ -d "$GADGET" ] || return 0
	[ -z "$(cat "$GADGET/UDC")" ] || echo "" >"$GADGET/UDC"
	# The serial function stays, so /dev/ttyGS0 outlives a rebuild.
	[ -L "$CONFIG/f2" ] && rm "$CONFIG/f2"
	[ -d "$GADGET/functions/mass_storage.0" ] && rmdir "$GADGET/functions/mass_storage.0"
	return 0
}

build() {
	tokens
	if [ ! -d "$GADGET" ]; then
		mkdir -p "$GADGET/strings/0x409" "$CONFIG/strings/0x409"
		echo 0x2207 >"$GADGET/idVendor"
		echo 0x0019 >"$GADGET/idProduct"
		echo Rockchip >"$GADGET/strings/0x409/manufacturer"
		echo rv1126b >"$GADGET/strings/0x409/product"
		sed -n 's/^Serial[[:space:]]*: *//p' /proc/cpuinfo \
			>"$GADGET/strings/0x409/serialnumber"
		mkdir "$GADGET/functions/acm.gs0"
		ln -s "$GADGET/functions/acm.gs0" "$CONFIG/f1"
	fi
	name=acm
	if wants usb_adb_en; then
		name=${name}_adb
	fi
	if wants usb_ums_en; then
		if [ -f "$IMAGE" ]; then
			mkdir "$GADGET/functions/mass_storage.0"
			echo 1 >"$GADGET/functions/mass_storage.0/lun.0/removable"
			echo "$IMAGE" >"$GADGET/functions/mass_storage.0/lun.0/file"
			ln -s "$GADGET/functions/mass_storage.0" "$CONFIG/f2"
			name=${name}_ums
		else
			log "no $IMAGE: mass storage left out"
		fi
	fi
	echo "$name" >"$CONFIG/strings/0x409/configuration"
	if ! echo "$UDC" >"$GADGET/UDC"; then
		log "cannot bind $UDC"
		return 1
	fi
	log "gadget bound as $name"
}

start() {
	build
}

stop() {
	unbind
}

restart() {
	unbind && build
}

case "$1" in
	start|stop|restart)
		"$1";;
	reload)
		restart;;
	*)
		echo "Usage: $0 {start|stop|restart|reload}"
		exit 1
esac
