#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Post-build script of the emulated board: the LED owner's stand-in listens on the signal
# names the daemon was built with. Buildroot runs it with the target directory as its
# argument.
set -euo pipefail
target=${1:?target directory}

die() {
    echo "post-build: $*" >&2
    exit 1
}

cmake_cache=$(find "$BUILD_DIR" -maxdepth 3 -path '*/tethy-*/CMakeCache.txt' | head -n 1)
[[ -n $cmake_cache ]] || die "no CMakeCache.txt of the tethy package in $BUILD_DIR"
led_path=$(sed -n 's/^TETHY_LED_SIGNAL_PATH:STRING=//p' "$cmake_cache")
led_interface=$(sed -n 's/^TETHY_LED_SIGNAL_INTERFACE:STRING=//p' "$cmake_cache")
[[ -n $led_path && -n $led_interface ]] || die "no LED signal names in $cmake_cache"
sed -i -e "s|^LED_PATH=.*|LED_PATH=$led_path|" -e "s|^LED_INTERFACE=.*|LED_INTERFACE=$led_interface|" \
    "$target/etc/board.conf"
