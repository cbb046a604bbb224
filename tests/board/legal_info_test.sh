#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Buildroot's legal-info over the board's image (scripts/buildroot --legal-info): it passes
# (every licence file matches its hash), and the manifests name what was built, under the
# versions built: tethy and the relay under Apache-2.0, Debian's kernel with its version,
# licence and source package, the Debian trees under Debian's versions, Buildroot as
# 2025.02.16 (as /etc/os-release says too).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
# shellcheck source=tests/e2e/lib.sh
source "$top/tests/e2e/lib.sh"
set -e
image=${TETHY_BOARD_DIR:-$top/build-board}
[[ -d $image/output/target ]] || fail "no image in $image (scripts/board build)"
legal=$image/output/legal-info

"$top/scripts/buildroot" --out "$image" --legal-info >/dev/null 2>&1 ||
    { tail -n 30 "$image/legal-info.log" >&2; fail "make legal-info failed"; }
manifest=$(<"$legal/manifest.csv")
ere() { sed 's/[].[^$*+?(){}|\\]/\\&/g' <<<"$1"; } # the text as an extended regex
row() { # row PACKAGE: the manifest's row of PACKAGE
    grep "^\"$1\"," <<<"$manifest" || fail "the manifest has no row for $1"
}
assert_match '^"tethy","1\.0\.0","Apache-2\.0","LICENSE",' "$(row tethy)" "tethy's row"
assert_match '^"board-relay","[^"]+","Apache-2\.0","relay\.c",' "$(row board-relay)" "the relay's row"
kernel_deb=$(find "${TETHY_BOARD_CACHE:-/var/cache/tethy-board}" -maxdepth 1 -name 'linux-image-*-arm64_*_arm64.deb' |
    sort | tail -n 1)
kernel_version=$(basename "$kernel_deb" | cut -d _ -f 2)
assert_match "^\"debian-kernel\",\"$(ere "$kernel_version")\",\"GPL-2\\.0\"," "$(row debian-kernel)" \
    "the kernel's row"
assert_match "debian-kernel $(ere "$kernel_version"): .*, Debian source package linux" \
    "$(cat "$legal/debian-kernel.txt")" "the kernel's source package"
# Offline, the trees are Debian's, under Debian's versions.
if [[ -r $image/offline/src/busybox/debian/changelog ]]; then
    busybox_version=$(dpkg-parsechangelog -l "$image/offline/src/busybox/debian/changelog" -S Version)
    assert_match "^\"busybox\",\"$(ere "${busybox_version#*:}")\"," "$(row busybox)" \
        "BusyBox's version (Debian's)"
fi
assert_match '^"buildroot","2025\.02\.16",' "$(grep '^"buildroot",' "$legal/host-manifest.csv")" \
    "Buildroot's version"
assert_match '^VERSION=2025\.02\.16$' "$(grep '^VERSION=' "$image/output/target/etc/os-release")" \
    "os-release"
echo "legal-info test passed"
