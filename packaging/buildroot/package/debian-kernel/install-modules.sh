#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs kernel modules of an unpacked module tree in load order: each module after the
# ones it depends on (the depends= of its .modinfo), and the order in load.order.
#   install-modules.sh MODULE-TREE TARGET-MODULE-DIR MODULE...
set -euo pipefail
kdir=${1:?module tree} dest=${2:?target module directory}
shift 2

die() {
	echo "install-modules.sh: $*" >&2
	exit 1
}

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
	[[ -n ${path[$m]:-} ]] || die "kernel module $m not found in $kdir"
	loaded[$m]=1
	deps=$(strings -a "$kdir/kernel/${path[$m]}" | sed -n 's/^depends=//p' | head -n 1)
	for d in ${deps//,/ }; do visit "$d"; done
	order+=("${path[$m]}")
}
for m in "$@"; do visit "$m"; done
rm -rf "$dest"
mkdir -p "$dest"
for m in "${order[@]}"; do
	install -m 0644 "$kdir/kernel/$m" "$dest/"
	basename "$m" .ko
done >"$dest/load.order"
