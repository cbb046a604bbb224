# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# End-to-end harness, sourced by every tests/e2e/*_test.sh (bash, root).
#
# Each test starts its own simulated appliance under a unique name, talks to the real tethyd
# over the serial link and checks what the device did through the appliance's records. Every
# wait has a deadline; nothing sleeps for synchronisation. A failed check prints what differed
# and the tail of every record; the appliance is stopped (and checked for leftovers) on exit.
# isptap's tests need no appliance: they re-run themselves in a bare sandbox
# (e2e_enter_sandbox) and compare the tool's output byte for byte.
set -uo pipefail

E2E_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
APPLIANCE=$E2E_TOP/scripts/appliance
export TETHY_BUILD_DIR=${TETHY_BUILD_DIR:-$E2E_TOP/build}
E2E_NAME=$(basename "$0" .sh)
E2E_APPS=()

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the simulated appliance needs root"
    exit 77
fi

# --- reporting -------------------------------------------------------------------------------
e2e_diagnostics() {
    [[ -n ${APP_DIR:-} && -d $APP_DIR ]] || return 0
    local f
    echo "--- records of appliance $APP ($APP_DIR)"
    for f in boot.log calls.log led.log tethyd.log syslog.log; do
        [[ -s $APP_DIR/sim/$f ]] || continue
        echo "--- $f (last 25 lines)"
        tail -n 25 "$APP_DIR/sim/$f"
    done
    if [[ -s $APP_DIR/rx.bin ]]; then
        echo "--- every byte from the daemon (the test had read $RX_POS): $(rx_hex 0)"
    fi
}

fail() {
    echo "FAIL: $*" >&2
    e2e_diagnostics >&2
    exit 1
}

note() { echo "--- $*"; }

assert_eq() { # assert_eq EXPECTED ACTUAL WHAT
    [[ $1 == "$2" ]] || fail "$3: expected [$1], got [$2]"
}

assert_match() { # assert_match ERE TEXT WHAT
    [[ $2 =~ $1 ]] || fail "$3: [$2] does not match /$1/"
}

assert_no_match() { # assert_no_match ERE TEXT WHAT
    [[ ! $2 =~ $1 ]] || fail "$3: [$2] matches /$1/ (${BASH_REMATCH[0]})"
}

# assert_in_order WHAT TEXT LINE...: the lines (fixed strings, each a whole line) appear in
# TEXT in this order, other lines between them allowed.
assert_in_order() {
    local what=$1 text=$2 want found=0
    shift 2
    local -a have
    mapfile -t have <<<"$text"
    local i=0
    for want in "$@"; do
        found=0
        while [[ $i -lt ${#have[@]} ]]; do
            if [[ ${have[i]} == "$want" ]]; then
                found=1
                i=$((i + 1))
                break
            fi
            i=$((i + 1))
        done
        [[ $found == 1 ]] || fail "$what: no line [$want] in order among:"$'\n'"$text"
    done
}

# --- waiting ---------------------------------------------------------------------------------
# shellcheck source=scripts/lib/wait-lib.sh
source "$E2E_TOP/scripts/lib/wait-lib.sh"

# wait_for SECONDS WHAT CMD...: polls CMD until it succeeds, fails the test at the deadline.
wait_for() {
    local _wait_seconds=$1 _wait_what=$2
    shift 2
    wait_until "$_wait_seconds" "$@" ||
        fail "timed out after ${_wait_seconds}s waiting for $_wait_what"
}

# --- records ---------------------------------------------------------------------------------
# Marks are line counts: lines_since FILE MARK gives what was appended after the mark.
record() { printf '%s' "$APP_DIR/sim/$1"; }
mark() { local f; f=$(record "$1"); [[ -e $f ]] && wc -l <"$f" || echo 0; }
lines_since() { local f; f=$(record "$1"); [[ -e $f ]] && tail -n +$(($2 + 1)) "$f"; true; }

# The daemon's syslog messages after MARK: daemon_log gives "priority text" (e.g. "notice
# dataReceived - sync"), daemon_log_since the text alone.
daemon_log() {
    lines_since syslog.log "$1" | sed -n 's/^.* daemon\.\([a-z]*\) tethyd\[[0-9]*\]: /\1 /p'
}
daemon_log_since() { lines_since syslog.log "$1" | sed -n 's/^.* tethyd\[[0-9]*\]: //p'; }

# expect_log WHAT MARK LINE...: the daemon logs these whole "priority text" messages after
# MARK, in order.
expect_log() {
    local what=$1 from=$2 line
    shift 2
    for line in "$@"; do
        logged() { daemon_log "$from" | grep -Fx -- "$line" >/dev/null; }
        wait_for 10 "$what: the log line [$line]" logged
    done
    assert_in_order "$what" "$(daemon_log "$from")" "$@"
}

# calls.log after MARK without the cwd column: name, arguments, caller.
calls_since() { lines_since calls.log "$1" | cut -f1,2,4; }

# assert_file PATH EXPECTED WHAT: a file inside the appliance holds exactly EXPECTED.
assert_file() {
    local c
    c=$(app_exec cat "$1" 2>&1; printf .)
    assert_eq "$2" "${c%.}" "$3"
}

# wait_line RECORD MARK ERE SECONDS: waits until a line after MARK matches.
wait_line() {
    local rec=$1 from=$2 re=$3
    has_line() { lines_since "$rec" "$from" | grep -Eq -- "$re"; }
    wait_for "$4" "a line /$re/ in $rec" has_line
}

# --- secrets ---------------------------------------------------------------------------------
# Every psk, wep_key and eap_pwd a test sends is registered; when an appliance goes, the
# daemon's syslog and its stdout/stderr must hold none of them in any form. send_hex registers
# what it sends by itself; a test whose secrets reach the link another way (a peer tool
# reading them from a file or the environment) names them with e2e_secret.
E2E_SECRETS=()
E2E_SECRET_KEYS='"(psk|wep_key|eap_pwd)"[[:space:]]*:[[:space:]]*"(([^"\\]|\\.)*)"'

# e2e_secret TEXT...: secrets in their plain form.
e2e_secret() { E2E_SECRETS+=("$@"); }

# e2e_secrets_in TEXT: registers the values of the secret keys in JSON text, decoded and as
# sent.
e2e_secrets_in() {
    local rest=$1
    while [[ $rest =~ $E2E_SECRET_KEYS ]]; do
        E2E_SECRETS+=("$(json_unescape "${BASH_REMATCH[2]}")" "${BASH_REMATCH[2]}")
        rest=${rest#*"${BASH_REMATCH[0]}"}
    done
}

json_unescape() {
    local s=$1 out="" ch
    while [[ -n $s ]]; do
        if [[ ${s:0:1} != '\' ]]; then
            out+=${s:0:1}
            s=${s:1}
            continue
        fi
        case ${s:1:1} in
            n) out+=$'\n' ;;
            t) out+=$'\t' ;;
            r) out+=$'\r' ;;
            b) out+=$'\b' ;;
            f) out+=$'\f' ;;
            u) printf -v ch "\\u${s:2:4}"; out+=$ch; s=${s:4} ;;
            *) out+=${s:1:1} ;;
        esac
        s=${s:2}
    done
    printf '%s' "$out"
}

# The forms a secret takes on its way: as a JSON writer escapes it, and as target.ini stores
# a pre-shared key.
json_escape() {
    local s=$1 out="" c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case $c in
            '"' | '\') out+="\\$c" ;;
            $'\n') out+='\n' ;;
            $'\t') out+='\t' ;;
            $'\r') out+='\r' ;;
            $'\b') out+='\b' ;;
            $'\f') out+='\f' ;;
            [[:cntrl:]]) printf -v c '\\u%04x' "'$c"; out+=$c ;;
            *) out+=$c ;;
        esac
    done
    printf '%s' "$out"
}
stored_key() {
    local s=$1 out="" c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case $c in
            '\') out+='\\\\' ;;
            '"' | '`' | '$' | '&' | '/' | '|') out+="\\$c" ;;
            *) out+=$c ;;
        esac
    done
    printf '%s' "$out"
}

# secrets_leaked RECORDS SECRET...: prints each form of a secret found in the daemon's logs
# in RECORDS (an appliance's sim/ directory); false when there is none.
secrets_leaked() {
    local records=$1 secret form file found=1
    shift
    local -A forms=()
    for secret in "$@"; do
        # Shorter texts turn up in any log by chance (a length, a word).
        [[ ${#secret} -ge 4 ]] || continue
        forms[$secret]=1
        forms[$(json_escape "$secret")]=1
        forms[$(stored_key "$secret")]=1
    done
    for form in "${!forms[@]}"; do
        for file in syslog.log tethyd.log; do
            [[ -f $records/$file ]] && grep -qF -- "$form" "$records/$file" || continue
            echo "secret [$form] in $file: $(grep -F -m 1 -- "$form" "$records/$file")"
            found=0
        done
    done
    return "$found"
}

# --- the appliance ---------------------------------------------------------------------------
E2E_ON_EXIT=()
# e2e_on_exit CMD...: runs CMD (words joined, through eval) when the test ends.
e2e_on_exit() { E2E_ON_EXIT+=("$*"); }

e2e_cleanup() {
    local status=$? name clean=1 cmd
    for cmd in "${E2E_ON_EXIT[@]}"; do eval "$cmd" || true; done
    for name in "${E2E_APPS[@]}"; do
        app_retire "$name" "$status" || case $? in 1) clean=0 ;; *) status=1 ;; esac
    done
    if [[ $clean == 0 ]]; then
        echo "FAIL: the appliance left something behind" >&2
        exit 1
    fi
    exit "$status"
}
trap e2e_cleanup EXIT

# app_start [--name N] [start options]: starts an appliance that captures the daemon's bytes;
# sets APP, APP_DIR, PEER.
app_start() {
    APP=e2e-$E2E_NAME-$$-${#E2E_APPS[@]}
    local out
    out=$("$APPLIANCE" start --name "$APP" --capture "$@") || fail "the appliance did not start"
    E2E_APPS+=("$APP")
    PEER=$out
    APP_DIR=$("$APPLIANCE" dir "$APP")
    RX_POS=0
}

# app_retire NAME STATUS: stops an appliance and checks its logs for the secrets sent. A
# failed test (STATUS non-zero) or a leak keeps the records (not the processes) for a look
# afterwards. Status 1: something was left behind; 2: a secret leaked.
app_retire() {
    local dir leaks result=0
    dir=$("$APPLIANCE" dir "$1") || return 1
    "$APPLIANCE" stop "$1" --keep >&2 || result=1
    if leaks=$(secrets_leaked "$dir/sim" "${E2E_SECRETS[@]}"); then
        echo "FAIL: the daemon logged a secret the test sent:"$'\n'"$leaks" >&2
        result=2
    fi
    if [[ $2 -ne 0 || $result -ne 0 ]]; then
        echo "records kept in $dir" >&2
    else
        rm -rf "$dir"
    fi
    return "$result"
}

# app_stop: stops the current appliance now, failing when anything is left behind or a
# secret leaked.
app_stop() {
    app_retire "$APP" 0 || case $? in
        1) fail "stopping $APP left something behind" ;;
        *) exit 1 ;;
    esac
    local kept=() name
    for name in "${E2E_APPS[@]}"; do [[ $name == "$APP" ]] || kept+=("$name"); done
    E2E_APPS=("${kept[@]}")
}

app_exec() { "$APPLIANCE" exec "$APP" -- "$@"; }

# app_spawn TAG CMD...: runs CMD inside in the background; its stdout, stderr, PID (inside)
# and exit status land in the records TAG.out, TAG.err, TAG.pid and TAG.status.
app_spawn() {
    local tag=$1
    shift
    rm -f "$APP_DIR/sim/$tag".{out,err,pid,status}
    app_exec sh -c '"$@" >"/sim/$0.out" 2>"/sim/$0.err" & echo $! >"/sim/$0.pid"; wait $!; echo $? >"/sim/$0.status"' \
        "$tag" "$@" </dev/null >/dev/null 2>&1 &
    spawned() { [[ -s $APP_DIR/sim/$tag.pid ]]; }
    wait_for 10 "$tag to start" spawned
}
app_set() { "$APPLIANCE" set "$APP" "$@"; }
app_boots() { cat "$APP_DIR/sim/boots" 2>/dev/null || echo 0; }

# app_wait_boot N: waits until boot N of the appliance is complete.
app_wait_boot() {
    booted() { [[ $(cat "$APP_DIR/sim/ready" 2>/dev/null) == "$1" ]]; }
    wait_for 60 "boot $1 of the appliance" booted "$1"
}

# --- the daemon --------------------------------------------------------------------------------
daemon_pid() { app_exec cat /run/tethyd.pid 2>/dev/null; }
daemon_alive() {
    app_exec sh -c 'p=$(cat /run/tethyd.pid) && [ "$(cat /proc/$p/comm)" = tethyd ]' 2>/dev/null
}
daemon_signal() { # daemon_signal SIG: by the PID its service script recorded
    local pid
    pid=$(daemon_pid) || fail "no daemon pid"
    app_exec kill "-$1" "$pid"
}

# daemon_wait_ready MARK: the daemon started after MARK (of tethyd.log) reads its port.
daemon_wait_ready() { wait_line tethyd.log "$1" '^start messageLoop\.\.\.$' 30; }
new_daemon_since() { # new_daemon_since OLD_PID: another daemon runs now
    local pid
    pid=$(daemon_pid) && [[ $pid != "$1" ]] && daemon_alive
}

# Bytes the daemon has read (all its reads; while it idles only the serial port's).
daemon_read_bytes() {
    local pid
    pid=$(daemon_pid) || return 1
    app_exec sed -n 's/^rchar: //p' "/proc/$pid/io"
}

# --- the serial link -----------------------------------------------------------------------------
# Hex byte strings are lower case, space separated: "e9 03".
code_hex() { printf '%02x %02x' $(($1 & 255)) $((($1 >> 8) & 255)); }
text_hex() { printf '%s' "$1" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

# send_hex HEX: one write of those bytes to the peer's end.
send_hex() {
    local fmt="" b text
    for b in $1; do fmt+="\\x$b"; done
    # shellcheck disable=SC2059
    printf -v text "$fmt"
    e2e_secrets_in "$text"
    # shellcheck disable=SC2059
    printf "$fmt" >"$PEER" || fail "cannot write to $PEER"
}

# send_code CODE [PAYLOAD]: a request as the peer sends it, in one write.
send_code() {
    local hex
    hex=$(code_hex "$1")
    [[ $# -ge 2 && -n $2 ]] && hex+=" $(text_hex "$2")"
    send_hex "$hex"
}

# send_chunk HEX: sends and waits until the daemon has read the bytes, so that whatever is
# sent next arrives as a read of its own.
send_chunk() {
    local before n
    before=$(daemon_read_bytes) || fail "cannot read the daemon's io counters"
    n=$(wc -w <<<"$1")
    send_hex "$1"
    consumed() { [[ $(daemon_read_bytes) -ge $((before + n)) ]]; }
    wait_for 10 "the daemon to read the $n byte(s) [$1]" consumed
}

# rx_hex FROM: every byte the daemon sent from offset FROM on.
rx_hex() {
    [[ -e $APP_DIR/rx.bin ]] || return 0
    tail -c +$(($1 + 1)) "$APP_DIR/rx.bin" | od -An -v -tx1 | tr -s ' \n' ' ' |
        sed 's/^ //; s/ $//'
}
rx_size() { stat -c %s "$APP_DIR/rx.bin" 2>/dev/null || echo 0; }
rx_skip() { RX_POS=$(rx_size); }

# expect_hex HEX [SECONDS]: the next bytes from the daemon are exactly HEX; consumes them.
expect_hex() {
    local want=$1 n
    n=$(wc -w <<<"$want")
    enough() { [[ $(($(rx_size) - RX_POS)) -ge $n ]]; }
    wait_for "${2:-10}" "$n byte(s) [$want] from the daemon (got [$(rx_hex "$RX_POS")])" enough
    local got
    got=$(rx_hex "$RX_POS" | cut -d' ' -f1-"$n")
    assert_eq "$want" "$got" "bytes from the daemon"
    RX_POS=$((RX_POS + n))
}

# expect_code CODE [SECONDS]: a bare reply code.
expect_code() { expect_hex "$(code_hex "$1")" "${2:-10}"; }

# expect_message CODE TEXT [SECONDS]: a reply code followed by exactly TEXT.
expect_message() { expect_hex "$(code_hex "$1") $(text_hex "$2")" "${3:-10}"; }

# expect_silence: nothing more has come (use after a later reply proved the order).
expect_silence() {
    local extra
    extra=$(rx_hex "$RX_POS")
    [[ -z $extra ]] || fail "unexpected bytes from the daemon: [$extra]"
}

e2e_pass() { echo "PASS: $E2E_NAME"; }

# --- tests in a bare sandbox (no appliance) ----------------------------------------------------
# e2e_enter_sandbox [SANDBOX OPTIONS] -- ARGS...: re-runs the calling test with ARGS inside a
# fresh scripts/sandbox (private network, /sys, /tmp); returns once inside.
e2e_enter_sandbox() {
    local options=()
    while [[ $1 != -- ]]; do
        options+=("$1")
        shift
    done
    shift
    if [[ -z ${E2E_SANDBOXED:-} ]]; then
        exec "$E2E_TOP/scripts/sandbox" "${options[@]}" --setenv E2E_SANDBOXED=1 -- \
            bash "$(realpath "${BASH_SOURCE[1]}")" "$@"
    fi
    # Such tests mount over /sys and write into /lib64: a stray E2E_SANDBOXED on the host
    # must not get them that far. Inside, loopback is the only interface and the checkout is
    # read-only.
    if [[ -w $E2E_TOP ]] || grep -v '|' /proc/net/dev | grep -qv '^ *lo:'; then
        echo "not inside scripts/sandbox; refusing to run" >&2
        exit 1
    fi
}

# same_file WHAT EXPECTED ACTUAL: true when byte for byte the same, else shows both.
same_file() {
    cmp -s "$2" "$3" && return 0
    echo "--- $1 differs (expected, then actual; od -c, first 40 lines)"
    od -c "$2" | head -40
    echo "---"
    od -c "$3" | head -40
    return 1
}

# --- isptap ------------------------------------------------------------------------------------
# shellcheck disable=SC2034 # for the isptap tests
ISPTAP=$TETHY_BUILD_DIR/isptap/isptap

# run_isptap WORD...: runs isptap in $work with argv[0] "isptap", so that the option parser's
# messages are fixed; output in the files $out and $err, the status in $status. Extra
# redirections go in $redirect (e.g. ">&-").
# shellcheck disable=SC2154 # $work: set by the isptap tests
run_isptap() {
    (cd "$work" && eval "exec -a isptap \"\$ISPTAP\" \"\$@\" >\"\$out\" 2>\"\$err\" ${redirect:-}")
    status=$?
}

isptap_usage() {
    printf '%s\n' "usage: " \
        "         isptap [moudle] [moudle ARGS] [--uri uriName] [uri ARGS] " \
        "         --help: shows this help" \
        "         --uri uriName: register service base on uriName " \
        "         [uri ARGS]: optionally passing ARGS to service " \
        "         moudle [moudle ARGS]: dumps only module, optionally passing ARGS to it"
}
