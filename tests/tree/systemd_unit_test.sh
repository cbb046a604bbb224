#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed systemd unit as systemd reads it: `systemd-analyze verify` of the unit of an
# install of the device component (under a staging prefix, so that its command exists) finds
# nothing to say. Usage: systemd_unit_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: systemd_unit_test.sh BUILD_DIR}
command -v systemd-analyze >/dev/null || { echo "FAIL: no systemd-analyze (scripts/setup installs systemd)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The daemon's directory alone: the top-level install writes a manifest into the build tree,
# which other tests installing at the same time would share.
cmake -DCMAKE_INSTALL_COMPONENT=device -DCMAKE_INSTALL_PREFIX="$tmp" \
    -P "$build/tethyd/cmake_install.cmake" >/dev/null
unit=$tmp/lib/systemd/system/tethyd.service
[[ -f $unit && -x $tmp/bin/tethyd ]] || { echo "FAIL: no unit or daemon in the install"; exit 1; }
# verify reports ignored settings and bad values as warnings with status 0: any output fails.
if ! out=$(systemd-analyze verify "$unit" 2>&1) || [[ -n $out ]]; then
    echo "FAIL: systemd-analyze verify of the installed unit:"
    echo "$out"
    exit 1
fi
echo "PASS: systemd-analyze verify of the installed unit"
