#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The peer library as a peer team gets it: the host component installed, the example program of
# docs/peer-example built against the installed files only (find_package(tethy-peer)), and run
# against the simulated appliance.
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

e2e_pass
