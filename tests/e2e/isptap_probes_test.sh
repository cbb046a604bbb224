#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# isptap's local probes on a fake device tree, and which action the options select, inside a
# sandbox of its own. /sys is the fixture tree; the DRM memory dump is read relative to the
# working directory; fixture libraries are written into the sandbox's throwaway root.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --ro-bind "$E2E_TOP/tests/e2e/fixtures/isptap/sys:/sys" -- "$@"

T=$(mktemp -d)
work=$T/work
out=$T/stdout
err=$T/stderr
mkdir -p "$work/sys/kernel/debug/dri/0"
mm_dump=$work/sys/kernel/debug/dri/0/mm_dump
unset LD_LIBRARY_PATH

header() { printf -- '----------------- %s -----------------\n' "$1"; }

# check CASE STATUS [stderr]: status and stdout (and stderr when asked) byte for byte.
check() {
    local good=1
    [[ $status -eq $2 ]] || { echo "--- $1: exit status $status, expected $2"; good=; }
    same_file "$1: stdout" "$T/expected_stdout" "$out" || good=
    if [[ ${3:-} == stderr ]]; then
        same_file "$1: stderr" "$T/expected_stderr" "$err" || good=
    fi
    [[ -n $good ]] || fail "$1"
}

note "clock rates"
{
    header ' cpu freq '; printf '1416000\n\n'
    header ' vpu freq '
    printf '    aclk_vdec                      1            1   396000000\n'
    printf '    hclk_vdec                      1            1   148500000\n\n'
    header ' gpu freq '; printf '594000000\n\n'
    header ' gpu utils '; printf '23\n\n'
    header ' rga freq '
    printf '    aclk_rga                       0            0   297000000\n'
    printf '    clk_core_rga                   0            0   297000000\n\n'
} >"$T/freq"
cp "$T/freq" "$T/expected_stdout"
: >"$T/expected_stderr"
run_isptap --freq
check "frequencies" 1 stderr

note "which action runs"
# CASE | words | expected stdout file | status
printf 'total size: 16777216\n' >"$mm_dump"
while IFS='|' read -r name words expected expected_status; do
    run_isptap $words
    cp "$expected" "$T/expected_stdout"
    check "precedence: $name" "$expected_status"
done <<EOF_CASES
--freq wins over --mem|--freq --mem|$T/freq|1
--freq wins wherever it stands|--version --freq|$T/freq|1
a unique prefix is accepted|--fr|$T/freq|1
--help comes first|--help --freq|/dev/null|0
EOF_CASES
isptap_usage >"$T/expected_stderr"
same_file "help: stderr" "$T/expected_stderr" "$err" || fail "usage on standard error"

run_isptap --mem --version
[[ $status -eq 1 && $(head -1 "$out") == "$(header ' memory info ')" ]] ||
    fail "precedence: --mem wins over --version"

note "memory use"
# CASE | mm_dump content (printf format) | expected memory-dump section
# The "free" section is the real command's: checked loosely.
used_2=$(printf 'used number : %-20d' 2)
free_0=$(printf ' free number : %-20d' 0)
range='0x00000000-0x00100000: 1048576'
while IFS='|' read -r name content section; do
    printf "$content" >"$mm_dump"
    run_isptap --mem
    { printf '\n'; header ' memory dump '; printf "$section"; } >"$T/tail"
    tail_size=$(stat -c %s "$T/tail")
    head -c $(( $(stat -c %s "$out") - tail_size )) "$out" >"$T/head"
    tail -c "$tail_size" "$out" >"$T/actual_tail"
    good=1
    [[ $status -eq 1 ]] || { echo "--- $name: exit status $status"; good=; }
    same_file "memory: $name: memory-dump section" "$T/tail" "$T/actual_tail" || good=
    [[ $(head -1 "$T/head") == "$(header ' memory info ')" ]] || { echo "--- no memory info header"; good=; }
    grep -q '^Mem:' "$T/head" || { echo "--- no output of free"; good=; }
    [[ -n $good ]] || fail "memory: $name"
done <<EOF_CASES
both counts on one line|total size: 16777216\n$range: used\n$range: used\n$range: free\n$range: used\n|total size: 16777216\n$used_2$free_0\n
used without free ends with no line end|total size: 16777216\n$range: used\n$range: used\n$range: used\n|total size: 16777216\n$used_2
no total ends the section|$range: used\n$range: free\n|
EOF_CASES

note "versions"
# version_output LINE...: the probe's text with the given library lines.
version_output() {
    printf 'isptap version:v2.2\n\n'
    header 'librkaiq version'
    [[ $# -gt 0 ]] && printf '%b' "$@"
    printf '\n'
}
library() { # library FILE PRINTF-FORMAT
    mkdir -p "$(dirname "$1")"
    printf "$2" >"$1"
}
x4093=$(printf 'x%.0s' {1..4093})
library /lib64/librkaiq.so '\177ELF\002\001\001\000some text without the version\000\001\002'
library /oem/usr/lib/librkaiq.so '\177ELF\000\001AIQ v5.0x1.8\000\003ab\000\tAIQ v5.0x1.8 build\t2024\000'
library /librkaiq.so '\000AIQ v0.0 root\000'
library /b/split-lost/librkaiq.so "\000${x4093}xxZAIQ v7.7\000"
library /b/split-across/librkaiq.so "\000${x4093}AIQ v6.1\000"

# CASE | LD_LIBRARY_PATH or "-" for unset | words | files to remove first | expected lines
while IFS='|' read -r name path words remove lines; do
    [[ -n $remove ]] && rm -f $remove
    eval "set -- $lines"
    version_output "$@" >"$T/expected_stdout"
    : >"$T/expected_stderr"
    if [[ $path == - ]]; then
        run_isptap $words
    else
        LD_LIBRARY_PATH=$path run_isptap $words
    fi
    check "version: $name" 1 stderr
done <<EOF_CASES
unset path finds the third built-in directory|-|--version||'AIQ v5.0x1.8\n'
list mode prints every match of that library|-|--version --list||'AIQ v5.0x1.8\n' '\tAIQ v5.0x1.8 build\t2024\n'
version as the first word, other words ignored|-|version extra words||'AIQ v5.0x1.8\n'
/a::/b has no empty entry before /b|/a::/b/split-lost|--ver||'AIQ v7.7\n'
a match that falls across the 4095 split is missed, the fallback cuts its line|/b/split-across|--version||'${x4093}AI'
the fallback in list mode prints the whole line|/b/split-across|--version --list||'${x4093}AIQ v6.1\n'
empty entries try /librkaiq.so|-|--version|/oem/usr/lib/librkaiq.so|'AIQ v0.0 root\n'
no library found|-|--version|/librkaiq.so|
EOF_CASES

note "output that cannot be written: status 0"
for words in --freq --mem --version; do
    redirect='>&-' run_isptap $words
    [[ $status -eq 0 ]] || fail "closed standard output: $words (status $status)"
done

note "a system without the probed files: every section empty"
mount -t tmpfs empty-sys /sys
run_isptap --freq
for name in ' cpu freq ' ' vpu freq ' ' gpu freq ' ' gpu utils ' ' rga freq '; do
    header "$name"
    printf '\n'
done >"$T/expected_stdout"
check "frequencies without the files" 1

e2e_pass
