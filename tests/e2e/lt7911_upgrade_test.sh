#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# LT7911 bridge-chip upgrade from the shared image (2301, 2401): a real md5sum checks the list
# the peer put into the image, the flashing tool runs in /mnt/ums on a thread of its own while
# 2401 reports how it stands, and the image is unmounted whenever nothing is left running.
# Requests that name no verified file of the image start nothing and leave it unmounted.
source "$(dirname "$0")/lib.sh"

fixtures=$(mktemp -d)
e2e_on_exit rm -rf "$fixtures"
(
    cd "$fixtures" || exit 1
    for f in fw alt x bad; do head -c 4096 /dev/urandom >"$f.bin"; done
    md5sum fw.bin >fw.md5
    # A list that verifies, but not the firmware file its name stands for (alt.bin).
    cp fw.md5 alt.md5
    # A list whose digest does not match.
    echo "00000000000000000000000000000000  bad.bin" >bad.md5
) || fail "cannot make the fixtures"
ums=()
for f in "$fixtures"/*; do ums+=(--ums "$f"); done

app_start "${ums[@]}"
daemon_wait_ready 0

# --- helpers ---------------------------------------------------------------------------------
ums_mounted() { app_exec sh -c 'df | grep -q " /mnt/ums$"'; }
assert_mounted() { ums_mounted || fail "$1: /mnt/ums is not mounted"; }
assert_unmounted() { ! ums_mounted || fail "$1: /mnt/ums is still mounted"; }

tool_calls() { lines_since calls.log "$1" | grep '^lt7911d_update' || true; }

# next_code: reads the next bare reply code into REPLY_CODE.
next_code() {
    have_code() { [[ $(($(rx_size) - RX_POS)) -ge 2 ]]; }
    wait_for 10 "a reply from the daemon" have_code
    local lo hi
    read -r lo hi <<<"$(rx_hex "$RX_POS" | cut -d' ' -f1-2)"
    REPLY_CODE=$((16#$hi * 256 + 16#$lo))
    RX_POS=$((RX_POS + 2))
}

# upgrade_state_becomes CODE: asks 2401 until it answers CODE; meanwhile only 2404 (running).
upgrade_state_becomes() {
    local deadline=$(($(now_ms) + 30000))
    while :; do
        send_code 2401
        next_code
        [[ $REPLY_CODE == "$1" ]] && return 0
        [[ $REPLY_CODE == 2404 ]] || fail "2401 answered $REPLY_CODE while waiting for $1"
        [[ $(now_ms) -lt $deadline ]] || fail "2401 still answers 2404, waiting for $1"
        sleep 0.2 # polling interval
    done
}

# ums_stage SCRIPT [ARG...]: mounts the image as the daemon does (unless it is) and runs SCRIPT
# in /mnt/ums, for fixtures that cannot be plain files of the image. The daemon then finds it
# mounted and uses it as it is.
ums_stage() {
    local script=$1
    shift
    app_exec sh -c 'df | grep -q " /mnt/ums$" || mount /userdata/ums_shared.img /mnt/ums/' \
        >/dev/null || fail "cannot mount the image from the bench"
    app_exec sh -c "cd /mnt/ums && $script" stage "$@" || fail "cannot stage [$script]"
}

request() { printf '#{"name":"%s","version":"1.0"}#' "$1"; }

# --- cases -----------------------------------------------------------------------------------
note "2401 before any upgrade: 2402"
send_code 2401
expect_code 2402

note "a verified list: the tool flashes fw.bin in /mnt/ums, 2404 while it runs, then 2402"
app_set LT7911_RELEASE=lt-go
calls=$(mark calls.log)
log=$(mark syslog.log)
send_code 2301 "$(request fw.md5)"
expect_code 2302
assert_eq $'lt7911d_update\t/dev/i2c-4 fw.bin\t/mnt/ums\ttethyd' "$(tool_calls "$calls")" \
    "the flashing tool's call"
wait_line syslog.log "$log" 'Find lt7911 fw: md5sum -c .*/mnt/ums/fw\.md5' 5
wait_line syslog.log "$log" 'lt7911 updating\.\.\.\.$' 5
wait_line syslog.log "$log" 'lt7911 upgrade request completed\.$' 5
assert_eq / "$(app_exec readlink "/proc/$(daemon_pid)/cwd")" "the daemon's own working directory"
send_code 2401
expect_code 2404
assert_mounted "while the tool runs"

note "a second 2301 while the tool runs: 2303, nothing else"
calls=$(mark calls.log)
log=$(mark syslog.log)
send_code 2301 "$(request fw.md5)"
expect_code 2303
wait_line syslog.log "$log" '--- upgrade is in prograss$' 5
assert_eq "" "$(tool_calls "$calls")" "tool calls of the refused request"
assert_mounted "after the refused request"

touch "$(record lt-go)"
upgrade_state_becomes 2402
assert_unmounted "after a successful flash"

note "a failing tool: 2302 while it runs, then 2403 and the image stays mounted"
app_set LT7911_RELEASE=lt-fail LT7911_STATUS=1
calls=$(mark calls.log)
# A skipped piece first; of the two that verify only the first starts a flash.
send_code 2301 '{"name":"missing.md5","version":"1"}#{"name":"fw.md5","version":"1"}#'\
'{"name":"fw.md5","version":"2"}'
expect_code 2302
send_code 2401
expect_code 2404
touch "$(record lt-fail)"
upgrade_state_becomes 2403
assert_eq $'lt7911d_update\t/dev/i2c-4 fw.bin\t/mnt/ums\ttethyd' "$(tool_calls "$calls")" \
    "tool calls of a request with two verified pieces"
assert_mounted "after a failed flash"
app_set LT7911_RELEASE= LT7911_STATUS=0 LT7911_SECONDS=0

note "requests that start nothing: 2303, no flash, the image unmounted"
# Lists of x.bin (a file of the image) outside it, where a name could lead md5sum.
x_list=$(cd "$fixtures" && md5sum x.bin)
# shellcheck disable=SC2016
app_exec sh -c 'echo "$1" >/mnt/x.md5 && echo "$1" >/etc/x.md5' stage "$x_list" ||
    fail "cannot stage the lists outside the image"
stage_etc() { ums_stage 'mkdir -p etc && md5sum x.bin >etc/x.md5'; }
# what | payload | staging step (mounts the image) or empty
cases=(
    "wrong digest|$(request bad.md5)|"
    "no such list|$(request missing.md5)|"
    "the list does not name the firmware file|$(request alt.md5)|"
    "empty version|#{\"name\":\"fw.md5\",\"version\":\"\"}#|"
    "version a number|#{\"name\":\"fw.md5\",\"version\":1}#|"
    "name a number|#{\"name\":5,\"version\":\"1.0\"}#|"
    "JSON followed by text|#{\"name\":\"fw.md5\",\"version\":\"1.0\"} garbage#|"
    "no # in the request|{\"name\":\"fw.md5\",\"version\":\"1.0\"}|"
    "a list above the image|$(request ../x.md5)|"
    "an absolute name|$(request /etc/x.md5)|stage_etc"
)
for c in "${cases[@]}"; do
    IFS='|' read -r what payload stage <<<"$c"
    note "  $what"
    [[ -n $stage ]] && $stage
    calls=$(mark calls.log)
    send_code 2301 "$payload"
    expect_code 2303
    assert_eq "" "$(tool_calls "$calls")" "tool calls for [$what]"
    assert_unmounted "after [$what]"
done
send_code 2401
expect_code 2402

note "names the shell would run are passed on as they are"
# shellcheck disable=SC2016
for base in 'fw$(touch /tmp/p)' "fw'\$(touch /tmp/p)'"; do
    note "  $base"
    # shellcheck disable=SC2016
    ums_stage 'mkdir -p "$(dirname "$1")" && head -c 512 /dev/urandom >"$1.bin" &&
        md5sum "$1.bin" >"$1.md5"' "$base"
    calls=$(mark calls.log)
    send_code 2301 "$(request "$base.md5")"
    expect_code 2302
    assert_eq "lt7911d_update"$'\t'"/dev/i2c-4 $(printf '%q' "$base.bin")"$'\t/mnt/ums\ttethyd' \
        "$(tool_calls "$calls")" "the tool's call for [$base]"
    upgrade_state_becomes 2402
    app_exec test ! -e /tmp/p || fail "the name [$base] ran a command"
done

note "the image cannot be mounted: 2303 and the mount error"
app_set UMS_MOUNT_STATUS=1
calls=$(mark calls.log)
log=$(mark syslog.log)
send_code 2301 "$(request fw.md5)"
expect_code 2303
wait_line syslog.log "$log" 'mount ums image\.$' 5
wait_line syslog.log "$log" 'upgrade lt7911 failed: mount ums error\.$' 5
assert_eq "" "$(tool_calls "$calls")" "tool calls without a mounted image"
assert_unmounted "after the failed mount"

e2e_pass
