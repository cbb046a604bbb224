#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# isptap against a stand-in dump service on 127.0.0.1:4894, inside a sandbox of its own: the
# exact request bytes, the printed replies, failure paths and exit statuses.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

SERVICE=$TETHY_BUILD_DIR/tests/e2e/isptap_fake_dump_service
T=$(mktemp -d)
work=$T/work
out=$T/stdout
err=$T/stderr
mkdir -p "$work"
dashes=$(printf '%079d' 0 | tr 0 -)

begin_banner() { printf '%s\nDUMP OF SERVICE %s:\n' "$dashes" "$1"; }
end_banner() { printf '%s\nEND DUMP OF SERVICE %s:\n' "$dashes" "$1"; }

# start_service [fake_dump_service options]: returns once the service listens.
start_service() {
    rm -f "$T/ready" "$T/record"
    mkfifo "$T/ready"
    exec 3<>"$T/ready"
    "$SERVICE" --record "$T/record" --ready "$T/ready" "$@" &
    service_pid=$!
    local line=
    read -r -t 30 -u 3 line
    exec 3<&-
    [[ $line == ready ]] || fail "the dump service did not start"
}

# The record is complete once the service has seen the client go.
stop_service() { wait "$service_pid"; }

# The request message for a request path: type 5, length 1024, the path cut to 1023
# characters and zero-filled to 1024 bytes.
expected_request() {
    {
        printf '\005\000\000\000\000\004\000\000'
        printf '%s' "$1" | head -c 1023
    } >"$T/expected_request"
    truncate -s 1032 "$T/expected_request"
}

# check CASE STATUS: compares status, $T/expected_stdout and $T/expected_stderr.
check() {
    local good=1
    [[ $status -eq $2 ]] || { echo "--- $1: exit status $status, expected $2"; good=; }
    same_file "$1: stdout" "$T/expected_stdout" "$out" || good=
    same_file "$1: stderr" "$T/expected_stderr" "$err" || good=
    if [[ -f $T/expected_request ]]; then
        same_file "$1: request" "$T/expected_request" "$T/record" || good=
    fi
    [[ -n $good ]] || fail "$1"
    rm -f "$T/expected_request"
}

printf 'ok\n' >"$T/ok_body"

note "request bytes"
# CASE | request path | banner name | words
long_module=$(printf 'm%.0s' {1..300})
long_argument=$(printf 'a%.0s' {1..1100})
while IFS='|' read -r name path banner words; do
    eval "set -- $words"
    start_service --body "$T/ok_body"
    run_isptap "$@"
    stop_service
    expected_request "$path"
    { begin_banner "$banner"; cat "$T/ok_body"; end_banner "$banner"; } >"$T/expected_stdout"
    : >"$T/expected_stderr"
    check "request: $name" 1
done <<EOF_CASES
no words|/cam/rkaiq/dump#{"module":"all"}#|all|
module|/cam/rkaiq/dump#{"module":"M"}#|M|M
module with arguments|/cam/rkaiq/dump#{"module":"M", "moduleArgs":["a","b"]}#|M|M a b
uri with arguments|/cam/rkaiq/svc#{"uriArgs":["a","--b"]}#||--uri svc a --b
uri without arguments|/cam/rkaiq/svc##||--uri svc
uri given with =|/cam/rkaiq/svc#{"uriArgs":["x"]}#||--uri=svc x
option after the module is an argument|/cam/rkaiq/dump#{"module":"M", "moduleArgs":["--freq"]}#|M|M --freq
quote inserted unchanged|/cam/rkaiq/dump#{"module":"M", "moduleArgs":["a"b"]}#|M|M 'a"b'
long module name cut in the banners only|/cam/rkaiq/dump#{"module":"$long_module"}#|${long_module:0:255}|$long_module
long request path cut at 1023|/cam/rkaiq/dump#{"module":"M", "moduleArgs":["$long_argument"]}#|M|M $long_argument
EOF_CASES

note "options the parser rejects: its message, a newline, the usage; the dump still runs"
while IFS='|' read -r name words message; do
    start_service --body "$T/ok_body"
    run_isptap $words
    stop_service
    expected_request '/cam/rkaiq/dump##'
    { begin_banner ''; cat "$T/ok_body"; end_banner ''; } >"$T/expected_stdout"
    { printf '%s\n\n' "$message"; isptap_usage; } >"$T/expected_stderr"
    check "rejected option: $name" 1
done <<'EOF_CASES'
unknown short option|-x|isptap: invalid option -- 'x'
uri without its argument|--uri|isptap: option '--uri' requires an argument
EOF_CASES

note "replies"
# CASE | service options | the body printed
printf 'line one\nline two\n' >"$T/two_lines"
printf 'a\000b\000\000c' >"$T/with_nuls"
: >"$T/empty"
printf 'abcd' >"$T/abcd"
while IFS='|' read -r name options printed; do
    eval "start_service $options"
    run_isptap
    stop_service
    { begin_banner all; cat $printed; end_banner all; } >"$T/expected_stdout"
    : >"$T/expected_stderr"
    check "reply: $name" 1
done <<EOF_CASES
normal body|--tag 7 --body $T/two_lines|$T/two_lines
zero-length body|--body $T/empty|/dev/null
body with NUL bytes, no final line end|--body $T/with_nuls|$T/with_nuls
header only|--length 10 --send 0 --body $T/abcd|/dev/null
short body|--length 10 --body $T/abcd|/dev/null
service closes without a reply|--no-reply|/dev/null
EOF_CASES

# A body over the reception limit is announced, then printed whole; the warning, printed
# through stdio, must come out before the banners written to the descriptor.
head -c 1500000 /dev/urandom >"$T/large"
start_service --body "$T/large"
run_isptap
stop_service
{ printf 'Received message size exceeds reception buffer size! \n'; begin_banner all; cat "$T/large"
    end_banner all; } >"$T/expected_stdout"
: >"$T/expected_stderr"
check "reply: body over 1048576 bytes" 1

# A length that cannot be allocated refuses the body: banners only, no crash.
start_service --length 0x40000000 --body "$T/abcd"
(ulimit -v 262144 && run_isptap && exit "$status")
status=$?
stop_service
{ printf 'Received message size exceeds reception buffer size! \n'; begin_banner all
    end_banner all; } >"$T/expected_stdout"
check "reply: announced length that cannot be allocated" 1

note "failures around the exchange"
run_isptap
{ printf 'connect failed, reason: Connection refused \n'
    printf 'sendDump: send_message failed\n'
    printf 'start: Confirm RKAIQ has been initialized and running?\n'
    begin_banner all; end_banner all; } >"$T/expected_stdout"
: >"$T/expected_stderr"
check "no service listening" 1

# Standard output closed: the body cannot be written (the socket must not take over
# descriptor 1), the failure goes to standard error and the status is 0.
start_service --body "$T/two_lines"
redirect='>&-' run_isptap
stop_service
expected_request '/cam/rkaiq/dump#{"module":"all"}#'
: >"$T/expected_stdout"
printf 'Failed to write while dumping service all: Bad file descriptor\n' >"$T/expected_stderr"
check "standard output closed" 0

# Standard input closed: the socket may get descriptor 0 and is still a connection.
start_service --body "$T/two_lines"
redirect='<&-' run_isptap
stop_service
expected_request '/cam/rkaiq/dump#{"module":"all"}#'
{ begin_banner all; cat "$T/two_lines"; end_banner all; } >"$T/expected_stdout"
: >"$T/expected_stderr"
check "standard input closed" 1

# Standard output a pipe: messages and dump still in program order.
(cd "$work" && exec -a isptap "$ISPTAP" 2>"$err" | cat >"$out"; exit "${PIPESTATUS[0]}")
status=$?
{ printf 'connect failed, reason: Connection refused \n'
    printf 'sendDump: send_message failed\n'
    printf 'start: Confirm RKAIQ has been initialized and running?\n'
    begin_banner all; end_banner all; } >"$T/expected_stdout"
check "standard output a pipe" 1

e2e_pass
