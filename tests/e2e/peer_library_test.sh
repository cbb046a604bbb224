#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The peer library as a peer team gets it: the host component installed, the example program of
# docs/peer-example built against the installed files only, found by CMake (static library)
# and by pkg-config (shared library), a program with two ports and signal handlers of its own,
# all run against the simulated appliance; the shared library exports its face only.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
e2e_on_exit "rm -rf '$WORK'"

note "install the host component and build the example against it"
DESTDIR=$WORK/root cmake --install "$TETHY_BUILD_DIR" --component host --prefix /usr >/dev/null ||
    fail "install of the host component failed"
cmake -S "$E2E_TOP/docs/peer-example" -B "$WORK/build" -DCMAKE_PREFIX_PATH="$WORK/root/usr" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$WORK/configure.log" 2>&1 ||
    fail "the example does not configure: $(cat "$WORK/configure.log")"
cmake --build "$WORK/build" >"$WORK/build.log" 2>&1 ||
    fail "the example does not build: $(cat "$WORK/build.log")"
[[ -s $WORK/build/compile_commands.json ]] || fail "no compile commands of the example"
grep -q -e "$E2E_TOP/tethyctl" -e "$E2E_TOP/protocol" "$WORK/build/compile_commands.json" &&
    fail "the example was built with the source tree's headers"

note "the shared library: soname, and nothing exported beyond the face"
lib=$(find "$WORK/root" -name 'libtethy_peer.so.*.*' | head -n 1)
[[ -n $lib ]] || fail "no shared library installed"
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
assert_eq "libtethy_peer.so.1" "$soname" "soname"
exported=$(nm -D --defined-only "$lib" | c++filt)
grep -q 'tethy::peer::Peer::request' <<<"$exported" || fail "Peer::request is not exported"
inner=$(grep -E 'tethy::peer::(ReplyAssembler|Port[^I]|SecretMask|findReply|codeAt|nestsTooDeep|remainingMs)' <<<"$exported" || true)
assert_eq "" "$inner" "internal symbols exported"

note "the example built with pkg-config against the shared library"
pcdir=$(dirname "$(find "$WORK/root" -name tethy-peer.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs tethy-peer) ||
    fail "pkg-config does not find tethy-peer"
[[ $flags == *"$WORK/root/"* ]] || fail "pkg-config's flags do not name the install: $flags"
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++17 -o "$WORK/pc_example" "$E2E_TOP/docs/peer-example/peer_example.cpp" $flags \
    >"$WORK/pc.log" 2>&1 || fail "the example does not build with pkg-config: $(cat "$WORK/pc.log")"
libdir=$(dirname "$lib")

note "a program with two ports and its own signal handlers, found by CMake"
cmake -S "$E2E_TOP/tests/e2e/fixtures/peer" -B "$WORK/two" -DCMAKE_PREFIX_PATH="$WORK/root/usr" \
    >"$WORK/two.log" 2>&1 && cmake --build "$WORK/two" >>"$WORK/two.log" 2>&1 ||
    fail "the two-port program does not build: $(cat "$WORK/two.log")"

note "the example asks the appliance for its firmware version"
APP=e2e-$E2E_NAME-$$
PEER=$("$APPLIANCE" start --name "$APP" --set RK_VERSION=3.1.4.1) || fail "the appliance did not start"
E2E_APPS+=("$APP")
APP_DIR=$("$APPLIANCE" dir "$APP")
daemon_wait_ready 0
out=$("$WORK/build/peer_example" "$PEER" 2>"$WORK/err")
status=$?
assert_eq $'1802 version ok\nRK_VERSION: 3.1.4.1' "$out" "output of the example"
assert_eq "" "$(cat "$WORK/err")" "stderr of the example"
assert_eq 0 "$status" "exit status of the example"
out=$(LD_LIBRARY_PATH=$libdir "$WORK/pc_example" "$PEER" 2>"$WORK/err")
assert_eq $'1802 version ok\nRK_VERSION: 3.1.4.1' "$out" "output of the pkg-config example"
out=$("$WORK/two/two_ports" "$PEER" 2>&1)
assert_eq "two ports ok" "$out" "the two-port program"

e2e_pass
