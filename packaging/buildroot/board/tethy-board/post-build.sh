#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Post-build script of the emulated board: Debian's arm64 kernel and the modules the board
# loads, the USB-host relay, the daemon's port, and the start scripts the board's rcS does
# the work of. Buildroot runs it with the target directory as its argument.
set -euo pipefail
target=${1:?target directory}
here=$(cd "$(dirname "$0")" && pwd -P)
cache=${TETHY_BOARD_CACHE:-/var/cache/tethy-board}

die() {
    echo "post-build: $*" >&2
    exit 1
}

# --- the kernel: Debian's arm64 package (scripts/setup fetches it), unpacked once ----------
deb=$(find "$cache" -maxdepth 1 -name 'linux-image-*-arm64_*_arm64.deb' 2>/dev/null | sort -V | tail -n 1)
[[ -n $deb ]] || die "no arm64 kernel package in $cache (run scripts/setup)"
kpkg=$BUILD_DIR/debian-kernel
if [[ $(cat "$kpkg.from" 2>/dev/null) != "$deb" ]]; then
    rm -rf "$kpkg"
    mkdir -p "$kpkg"
    dpkg-deb -x "$deb" "$kpkg"
    echo "$deb" >"$kpkg.from"
fi
kdir=$(find "$kpkg/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)
kver=$(basename "$kdir")
install -m 0644 "$kpkg/boot/vmlinuz-$kver" "$BINARIES_DIR/Image"
echo "$kver" >"$BINARIES_DIR/kernel-version"

# Modules the board loads, in load order: each one's dependencies (from its .modinfo)
# first. The checksum modules come before their users, which look them up at load time.
# loop, fat, vfat and the code pages mount the shared image; overlay keeps /etc/init.d's
# changes on /userdata. virtio-rng seeds the kernel's random pool from the host's: after a
# reboot nothing else does soon under emulation, and D-Bus waits for it.
modules=(
    configfs usb-common usbcore roles udc-core libcomposite u_serial usb_f_acm
    usb_f_mass_storage dummy_hcd cdc-acm
    crct10dif_common crct10dif_generic crc64 crc64_rocksoft_generic scsi_common scsi_mod
    sd_mod usb-storage
    virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_console virtio_blk
    crc32c_generic crc16 mbcache jbd2 ext4 virtio-rng
    loop fat vfat nls_cp437 nls_ascii overlay
)
declare -A path=() loaded=()
while IFS= read -r f; do
    m=$(basename "$f" .ko)
    path[$m]=${f#"$kdir/kernel/"}
    path[${m//-/_}]=${f#"$kdir/kernel/"}
done < <(find "$kdir/kernel" -name '*.ko')
order=()
visit() {
    local m=$1 deps d
    [[ -n ${loaded[$m]:-} ]] && return 0
    [[ -n ${path[$m]:-} ]] || die "kernel module $m not found in $kver"
    loaded[$m]=1
    deps=$(strings -a "$kdir/kernel/${path[$m]}" | sed -n 's/^depends=//p' | head -n 1)
    for d in ${deps//,/ }; do visit "$d"; done
    order+=("${path[$m]}")
}
for m in "${modules[@]}"; do visit "$m"; done
rm -rf "$target/lib/modules"
mkdir -p "$target/lib/modules"
for m in "${order[@]}"; do
    install -m 0644 "$kdir/kernel/$m" "$target/lib/modules/"
    basename "$m" .ko
done >"$target/lib/modules/load.order"

# --- the relay between the USB host side and the peer's port, built with the target's gcc -
prefix=$(sed -n 's/^BR2_TOOLCHAIN_EXTERNAL_PREFIX="\(.*\)"$/\1/p' "$BR2_CONFIG")
[[ -n $prefix ]] || prefix=$(sed -n 's/^BR2_TOOLCHAIN_PREFIX="\(.*\)"$/\1/p' "$BR2_CONFIG")
"$HOST_DIR/bin/$prefix-gcc" -Os -Wall -Wextra -Werror -o "$target/usr/bin/board-relay" "$here/relay.c"
"$HOST_DIR/bin/$prefix-strip" "$target/usr/bin/board-relay"

# --- the daemon on the gadget's side of the USB serial function -----------------------------
sed -i 's|^DEVICE=.*|DEVICE=/dev/ttyGS0|' "$target/etc/default/tethyd"
grep -qx 'DEVICE=/dev/ttyGS0' "$target/etc/default/tethyd" ||
    die "no DEVICE setting in /etc/default/tethyd"

# The board's rcS starts syslog itself, before the gadget; it sets no sysctl, runs no cron.
rm -f "$target"/etc/init.d/{S01syslogd,S02klogd,S02sysctl,S50crond}

# The LED owner listens on the names the daemon was built with.
cmake_cache=$(find "$BUILD_DIR" -maxdepth 3 -path '*/tethy-*/CMakeCache.txt' | head -n 1)
[[ -n $cmake_cache ]] || die "no CMakeCache.txt of the tethy package in $BUILD_DIR"
led_path=$(sed -n 's/^TETHY_LED_SIGNAL_PATH:STRING=//p' "$cmake_cache")
led_interface=$(sed -n 's/^TETHY_LED_SIGNAL_INTERFACE:STRING=//p' "$cmake_cache")
[[ -n $led_path && -n $led_interface ]] || die "no LED signal names in $cmake_cache"
sed -i -e "s|^LED_PATH=.*|LED_PATH=$led_path|" -e "s|^LED_INTERFACE=.*|LED_INTERFACE=$led_interface|" \
    "$target/etc/board.conf"
