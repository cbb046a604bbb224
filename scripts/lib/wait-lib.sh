# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC3043
# Waits with a deadline, shared by the host scripts, the end-to-end harness and the
# simulated appliance's scripts (sourced). Plain POSIX sh plus `local`, so that bash, dash
# and the device's busybox ash all run it.

# now_ms: the time in milliseconds; only differences mean anything.
now_ms() {
    if [ -n "${EPOCHREALTIME:-}" ]; then
        # bash: seconds and six digits of microseconds, no process started
        printf '%s' $(((${EPOCHREALTIME%[.,]*}${EPOCHREALTIME#*[.,]}) / 1000))
    else
        local _now_up _now_rest
        read -r _now_up _now_rest </proc/uptime
        # Centiseconds; the leading 1 keeps "05" from being read as octal.
        printf '%s' $((${_now_up%.*} * 1000 + (1${_now_up#*.} - 100) * 10))
    fi
}

# wait_until SECONDS CMD...: polls CMD until it succeeds; false when the deadline passes.
# A fraction of SECONDS is dropped. The local name is one no CMD reads.
wait_until() {
    local _wait_deadline
    _wait_deadline=$(($(now_ms) + ${1%.*} * 1000))
    shift
    until "$@"; do
        [ "$(now_ms)" -lt "$_wait_deadline" ] || return 1
        sleep 0.05
    done
}
