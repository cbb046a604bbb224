#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The external tree as Buildroot's own conventions want it: utils/check-package reports
# nothing over any of its files, and the defconfig is what make savedefconfig writes for it.
# Needs the Buildroot tree that scripts/board build unpacked.
#
#   conventions_test.sh [BUILDROOT-TREE]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
# shellcheck source=tests/e2e/lib.sh
source "$top/tests/e2e/lib.sh"
set -e
br=${1:-$(find "${TETHY_BOARD_DIR:-$top/build-board}" -maxdepth 1 -type d -name 'buildroot-*' | head -n 1)}
[[ -x $br/utils/check-package ]] || fail "no Buildroot tree (scripts/board build unpacks one)"
external=$top/packaging/buildroot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

note "check-package over the external tree"
mapfile -t files < <(find "$external" -type f | LC_ALL=C sort)
(cd "$br" && /usr/bin/python3 ./utils/check-package -b "${files[@]}") >"$work/check.log" 2>&1 || true
grep -q ' warnings generated$' "$work/check.log" ||
    { cat "$work/check.log" >&2; fail "check-package could not run"; }
grep -q '^0 warnings generated$' "$work/check.log" ||
    { cat "$work/check.log" >&2; fail "check-package reports warnings"; }
tail -n 2 "$work/check.log"

note "the defconfig is make savedefconfig's output"
# The Buildroot tree lies in this checkout: its version script must not see the checkout.
GIT_CEILING_DIRECTORIES=$(dirname "$br")
export GIT_CEILING_DIRECTORIES
make -s -C "$br" O="$work/out" BR2_EXTERNAL="$external" tethy_board_defconfig >"$work/make.log" 2>&1 &&
    make -s -C "$br" O="$work/out" BR2_EXTERNAL="$external" savedefconfig \
        BR2_DEFCONFIG="$work/saved" >>"$work/make.log" 2>&1 ||
    { cat "$work/make.log" >&2; fail "make savedefconfig failed"; }
diff -u "$external/configs/tethy_board_defconfig" "$work/saved" ||
    fail "the defconfig is not savedefconfig's output (above: what it should be)"
echo "conventions test passed"
