#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What an install puts where: each component, installed on its own, holds exactly its files,
# stripped on request; the firmware package installs exactly the device component; both
# programs report the project's version. tethyd runs only inside the sandbox.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C

build=$TETHY_BUILD_DIR
tmp=$(mktemp -d)
e2e_on_exit rm -rf "$tmp"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
prefix=$(cache CMAKE_INSTALL_PREFIX)
[[ -n $version && -n $prefix ]] || fail "no project version or prefix in $build"

files_under() { (cd "$1" && find . ! -type d | sed 's/^\.//' | sort); }
unstripped() { readelf -S "$1" | grep -q '\.symtab'; }

note "each component installs exactly its files (prefix $prefix), stripped"
while read -r component expected; do
    dest=$tmp/$component
    DESTDIR=$dest cmake --install "$build" --component "$component" --strip >/dev/null ||
        fail "install of $component failed"
    expected=${expected//@prefix@/$prefix}
    assert_eq "$(tr ' ' '\n' <<<"$expected" | sort)" "$(files_under "$dest")" "files of $component"
    for f in $(files_under "$dest"); do
        [[ $f == */bin/* ]] || continue
        ! unstripped "$dest$f" || fail "$f is not stripped"
    done
done <<'TABLE'
device /etc/init.d/S41_tethyd /etc/default/tethyd @prefix@/bin/tethyd @prefix@/bin/isptap
host @prefix@/bin/tethyctl @prefix@/share/bash-completion/completions/tethyctl @prefix@/share/doc/tethy/protocol.md @prefix@/share/man/man1/tethyctl.1 @prefix@/include/tethy/Peer.h @prefix@/include/tethy/protocol/Commands.h @prefix@/include/tethy/protocol/Link.h @prefix@/lib/libtethy_peer.a @prefix@/lib/cmake/tethy-peer/tethy-peerConfig.cmake @prefix@/lib/cmake/tethy-peer/tethy-peerConfigVersion.cmake @prefix@/lib/cmake/tethy-peer/tethy-peerTargets.cmake @prefix@/lib/cmake/tethy-peer/tethy-peerTargets-relwithdebinfo.cmake
TABLE
dev=$tmp/device
[[ -x $dev/etc/init.d/S41_tethyd && ! -x $dev/etc/default/tethyd ]] ||
    fail "modes of the service script and its settings"
daemon=$(sed -n 's/^DAEMON=//p' "$dev/etc/init.d/S41_tethyd")
assert_eq "$prefix/bin/tethyd" "$daemon" "the daemon the service script starts"

note "the firmware package installs what the device component installs"
DESTDIR=$tmp/br cmake --install "$build" --component device --prefix /usr >/dev/null ||
    fail "install of the device component failed"
manifest=$(sed "s|^$tmp/br||" "$build/install_manifest_device.txt" | sort)
mk=$E2E_TOP/packaging/buildroot/package/tethy/tethy.mk
package=$(grep -o '$(TARGET_DIR)/[^ ]*' "$mk" | sed 's/^$(TARGET_DIR)//' | sort)
assert_eq "$manifest" "$package" "files of the package against the device manifest"
assert_eq "$version" "$(sed -n 's/^TETHY_VERSION = //p' "$mk")" "version of the package"

note "--version of both programs; tethyd's other single arguments keep the usage text"
out=$("$build/tethyctl/tethyctl" --version) || fail "tethyctl --version failed"
assert_eq "tethyctl $version" "$out" "tethyctl --version"
"$build/tethyctl/tethyctl" lt7911-upgrade --name fw.bin --version >/dev/null 2>"$tmp/err"
assert_eq "64 tethyctl: option --version needs a value" "$? $(cat "$tmp/err")" \
    "--version after a command stays the command's option"
in_sandbox() {
    "$E2E_TOP/scripts/sandbox" --ro-bind "$build/tethyd/tethyd:/usr/bin/tethyd" -- "$@"
}
out=$(in_sandbox /usr/bin/tethyd --version) || fail "tethyd --version failed"
assert_eq "tethyd $version" "$out" "tethyd --version"
for arg in --help -V --version=1 version; do
    out=$(in_sandbox /usr/bin/tethyd "$arg") || fail "tethyd $arg failed"
    assert_eq "Usage:" "$(head -n 1 <<<"$out")" "output of tethyd $arg"
done

e2e_pass
