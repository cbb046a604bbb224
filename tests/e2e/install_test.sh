#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What an install puts where: each component, installed on its own, holds exactly its files,
# stripped on request; the service script and the systemd unit start the installed daemon with
# the installed settings whichever way the prefix is given (configured, at install time, a
# staging prefix without DESTDIR, which writes nothing outside it); the firmware package
# installs the device component and the init system's own file, with tethyctl left out; both
# programs report the project's version. tethyd runs only inside the sandbox.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C

build=$TETHY_BUILD_DIR
tmp=$(mktemp -d)
e2e_on_exit rm -rf "$tmp"
cache() { sed -n "s/^$1:[A-Z]*=//p" "${2:-$build}/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
prefix=$(cache CMAKE_INSTALL_PREFIX)
[[ -n $version && -n $prefix ]] || fail "no project version or prefix in $build"

files_under() { (cd "$1" && find . ! -type d | sed 's/^\.//' | sort); }
is_elf() { [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == 177ELF ]]; }
unstripped() { [[ $(readelf -S "$1") == *.symtab* ]]; }
# Where GNUInstallDirs puts /etc for a prefix.
etc_of() { case $1 in /usr | /usr/ | /) echo /etc ;; *) echo "${1%/}/etc" ;; esac; }
# expected_files COMPONENT PREFIX: the component's files from the table below.
expected_files() {
    local etc f
    etc=$(etc_of "$2")
    for f in $(sed -n "s/^$1 //p" <<<"$table"); do
        f=${f//@etc@/$etc}
        echo "${f//@prefix@/${2%/}}"
    done | sort
}
table='device @etc@/init.d/S41_tethyd @etc@/default/tethyd @prefix@/bin/tethyd @prefix@/bin/isptap @prefix@/bin/target-ini-get @prefix@/lib/systemd/system/tethyd.service
init-sysv @etc@/init.d/S41_tethyd
init-systemd @prefix@/lib/systemd/system/tethyd.service
host @prefix@/bin/tethyctl @prefix@/share/bash-completion/completions/tethyctl @prefix@/share/doc/tethy/protocol.md @prefix@/share/man/man1/tethyctl.1 @prefix@/share/doc/tethy/peer-library.md @prefix@/include/tethy/Capture.h @prefix@/include/tethy/Export.h @prefix@/include/tethy/Frames.h @prefix@/include/tethy/Monitor.h @prefix@/include/tethy/Peer.h @prefix@/include/tethy/Ports.h @prefix@/include/tethy/protocol/Commands.h @prefix@/include/tethy/protocol/Link.h @prefix@/lib/libtethy_peer.a @prefix@/lib/libtethy_peer.so @prefix@/lib/libtethy_peer.so.1 @prefix@/lib/libtethy_peer.so.1.0.0 @prefix@/lib/pkgconfig/tethy-peer.pc @prefix@/lib/cmake/tethy-peer/tethy-peerConfig.cmake @prefix@/lib/cmake/tethy-peer/tethy-peerConfigVersion.cmake @prefix@/lib/cmake/tethy-peer/tethy-peerTargets.cmake @prefix@/lib/cmake/tethy-peer/tethy-peerTargets-relwithdebinfo.cmake'

# The Python module and the conformance suite, when this build has them: below the
# interpreter's package directory for the prefix.
python=$(cache TETHY_PYTHON)
python_site=$(cache TETHY_PYTHON_SITE)
if [[ -n $python_site ]]; then
    ext=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
    table+=$'\n'"host @prefix@/bin/tethy-conformance @prefix@/$python_site/tethy/_tethy$ext"
    table+=" $(cd "$E2E_TOP/python" && find tethy -name '*.py' | sed "s|^|@prefix@/$python_site/|" | tr '\n' ' ')"
fi

# service_files ROOT PREFIX WHAT: the script and the unit under ROOT (an install of the device
# component for PREFIX) start ROOT's daemon and read ROOT's settings, as the shell and systemd
# read them.
service_files() {
    local root=$1 prefix=${2%/} what=$3 etc script unit daemon settings
    etc=$(etc_of "$prefix")
    script=$root$etc/init.d/S41_tethyd
    unit=$root$prefix/lib/systemd/system/tethyd.service
    [[ -x $script && -f $unit ]] || fail "$what: no service script or unit"
    sh -n "$script" || fail "$what: the service script is no shell script"
    daemon=$(sh -c "$(grep '^DAEMON=' "$script")"' && printf %s "$DAEMON"')
    settings=$(sed -n 's/^\[ -r \(.*\) \] && \. .*$/\1/p' "$script")
    settings=$(sh -c "printf %s $settings")
    assert_eq "$prefix/bin/tethyd $etc/default/tethyd" "$daemon $settings" \
        "$what: daemon and settings of the service script"
    assert_eq "ExecStart=$(unit_word "$prefix/bin/tethyd") \${DEVICE} \${BAUD}" \
        "$(grep '^ExecStart=' "$unit")" "$what: the unit's command"
    assert_eq "EnvironmentFile=-$etc/default/tethyd" "$(grep '^EnvironmentFile=' "$unit")" \
        "$what: the unit's settings"
    [[ -x $root$daemon && -f $root$settings && ! -x $root$settings ]] ||
        fail "$what: the daemon or the settings are not where the service files say"
}
unit_word() { if [[ $1 =~ ^[A-Za-z0-9_./+:-]+$ ]]; then echo "$1"; else echo "\"$1\""; fi; }

note "each component installs exactly its files (prefix $prefix), stripped"
for component in device init-sysv init-systemd host; do
    dest=$tmp/$component
    DESTDIR=$dest cmake --install "$build" --component "$component" --strip >/dev/null ||
        fail "install of $component failed"
    assert_eq "$(expected_files "$component" "$prefix")" "$(files_under "$dest")" "files of $component"
    for f in $(files_under "$dest"); do
        [[ $f == */bin/* ]] && is_elf "$dest$f" || continue
        ! unstripped "$dest$f" || fail "$f is not stripped"
    done
done
service_files "$tmp/device" "$prefix" "configured prefix $prefix"

note "--prefix /usr at install time: /usr/bin, /etc, and the service files say so"
DESTDIR=$tmp/usr cmake --install "$build" --component device --prefix /usr >/dev/null ||
    fail "install with --prefix /usr failed"
assert_eq "$(expected_files device /usr)" "$(files_under "$tmp/usr")" "files of device, prefix /usr"
service_files "$tmp/usr" /usr "--prefix /usr"

note "a staging prefix without DESTDIR (with a space in it): nothing outside it"
stage="$tmp/st age"
cmake --install "$build" --component device --prefix "$stage" >/dev/null ||
    fail "install into $stage failed"
outside=$(grep -v "^$stage/" "$build/install_manifest_device.txt")
assert_eq "" "$outside" "files installed outside $stage"
assert_eq "$(expected_files device "$stage")" "$(sort "$build/install_manifest_device.txt")" \
    "files of device, prefix $stage"
service_files "" "$stage" "staging prefix"

# A configured tree of its own; the programs built above stand in for its own (only its
# install rules are checked).
conf=$tmp/configured
configure() {
    cmake -S "$E2E_TOP" -B "$conf" -G "$(cache CMAKE_GENERATOR)" -DBUILD_TESTING=OFF \
        -DTETHY_BUILD_BENCH=OFF "$@" >"$tmp/configure.log" 2>&1 ||
        { cat "$tmp/configure.log"; fail "configure with $* failed"; }
    mkdir -p "$conf/tethyd" "$conf/isptap"
    cp "$build/tethyd/tethyd" "$conf/tethyd/" && cp "$build/isptap/isptap" "$conf/isptap/" ||
        fail "no programs in $build"
}

note "-DCMAKE_INSTALL_PREFIX=/usr at configure time"
configure -DCMAKE_INSTALL_PREFIX=/usr
DESTDIR=$tmp/configured-usr cmake --install "$conf" --component device >/dev/null ||
    fail "install of the tree configured for /usr failed"
assert_eq "$(expected_files device /usr)" "$(files_under "$tmp/configured-usr")" \
    "files of device, configured for /usr"
service_files "$tmp/configured-usr" /usr "-DCMAKE_INSTALL_PREFIX=/usr"

note "the firmware package: the device component and the init system's file, no tethyctl"
mk=$E2E_TOP/packaging/buildroot/package/tethy/tethy.mk
assert_eq "$version" "$(sed -n 's/^TETHY_VERSION = //p' "$mk")" "version of the package"
assert_eq "--component device" "$(sed -n 's/^TETHY_INSTALL_TARGET_OPTS = //p' "$mk")" \
    "what the package installs into the image"
hook_component() { # the component that the package's init hook HOOK installs
    sed -n "/^define TETHY_INSTALL_INIT_$1\$/,/^endef/s/.*--component \([a-z-]*\).*/\1/p" "$mk"
}
sysv=$(hook_component SYSV)
systemd=$(hook_component SYSTEMD)
assert_eq "init-sysv init-systemd" "$sysv $systemd" "components of the package's init hooks"
# The package's options with plain values, and the prefix Buildroot gives every package.
mapfile -t options < <(grep -o -- '-D[A-Z_]*=[A-Za-z0-9]*\( \|$\)' "$mk" | tr -d ' ')
[[ " ${options[*]} " == *" -DTETHY_BUILD_HOST_TOOLS=OFF "* ]] || fail "the package builds tethyctl"
configure -DCMAKE_INSTALL_PREFIX=/usr "${options[@]}"
if [[ $(cache CMAKE_GENERATOR "$conf") == "Unix Makefiles" ]]; then
    # What the build would compile (a dry run: nothing is built).
    compiled=$(cmake --build "$conf" -- -nk 2>/dev/null | grep -o ' -c [^ ]*\.cpp' | grep -o '[a-z]*/[A-Za-z]*\.cpp$')
    grep -qx 'isptap/main.cpp' <<<"$compiled" || fail "no dry run of the package's build"
    assert_eq "" "$(grep '^tethyctl/' <<<"$compiled")" "tethyctl sources compiled by the package's build"
fi
usr=$(files_under "$tmp/usr")
unit=/usr/lib/systemd/system/tethyd.service
script=/etc/init.d/S41_tethyd
while read -r init components; do
    dest=$tmp/image-$init
    for component in $components; do
        DESTDIR=$dest cmake --install "$conf" --component "$component" >/dev/null ||
            fail "install of $component for a $init image failed"
    done
    case $init in
        sysv) want=$(grep -vxF "$unit" <<<"$usr") ;;
        systemd) want=$(grep -vxF "$script" <<<"$usr") ;;
        none) want=$(grep -vxF -e "$unit" -e "$script" <<<"$usr") ;;
    esac
    assert_eq "$want" "$(files_under "$dest")" "files of a $init image against the device component"
done <<EOF2
sysv device $sysv
systemd device $systemd
none device
EOF2
DESTDIR=$tmp/all cmake --install "$conf" >/dev/null || fail "install of every component failed"
assert_eq "$usr" "$(files_under "$tmp/all")" "an install of everything from the package's tree"

if [[ -n $python_site ]]; then
    note "the host install's Python module imports, and tethy-conformance runs from it"
    site=$tmp/host${prefix%/}/$python_site
    out=$(cd / && PYTHONPATH=$site "$python" -c 'import tethy; print(tethy.__file__, tethy.default_timeout(1001) > 0)') ||
        fail "import tethy from the host install failed"
    assert_eq "$site/tethy/__init__.py True" "$out" "the module imported"
    out=$(cd / && PYTHONPATH=$site "$tmp/host${prefix%/}/bin/tethy-conformance" --help) ||
        fail "tethy-conformance --help failed"
    assert_match '^usage: tethy-conformance --device PATH' "$out" "tethy-conformance --help"
fi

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
