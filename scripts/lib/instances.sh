# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # instance_kind and state_root: set by the caller
# Named instances of the simulated appliance and the emulated board (sourced, bash): a state
# directory per name and the processes started for it, each recorded with its start time so
# that a reused PID is never taken for it.
#
# The caller sets instance_kind (the word of its messages: appliance, board) and state_root,
# and defines teardown (ends what its start started; true when nothing is left). $dir is the
# state directory of the instance at hand.

# now_ms, wait_until
# shellcheck source=scripts/lib/wait-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait-lib.sh"

die() {
    echo "$instance_kind: $*" >&2
    exit 1
}

check_name() {
    [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$ ]] || die "bad $instance_kind name '$1'"
}

# instance_dir NAME: sets dir to an existing instance's state directory.
instance_dir() {
    check_name "$1"
    dir=$state_root/$1
    [[ -d $dir ]] || die "no $instance_kind named $1"
}

# instance_create NAME: makes a new instance's state directory (dir); refuses a name in use.
instance_create() {
    local article=a
    [[ $instance_kind == [aeiou]* ]] && article=an
    check_name "$1"
    mkdir -p "$state_root"
    dir=$state_root/$1
    mkdir "$dir" 2>/dev/null ||
        die "$article $instance_kind named $1 exists ($dir); stop it first"
}

# start_failed STATUS: the EXIT trap of a start; takes down what it got to.
start_failed() {
    [[ $1 -ne 0 ]] || return 0
    teardown || true
    echo "$instance_kind: start failed; records kept in $dir" \
        "(scripts/$instance_kind stop removes them)" >&2
}

# start_ticks PID [--live]: the start time in clock ticks since boot (field 22 of its stat);
# fails for a process that is gone, with --live also for one that only waits to be reaped.
start_ticks() {
    local stat live=${2:-}
    stat=$(<"/proc/$1/stat") 2>/dev/null || return 1
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    [[ -z $live || $1 != [ZX] ]] || return 1
    printf '%s' "${20}"
}

remember() { # remember ROLE PID: records PID as the instance's ROLE
    local started
    started=$(start_ticks "$2" --live) || die "$1 (pid $2) ended at once; see $dir"
    echo "$2 $started" >"$dir/$1.pid"
}

recorded_pid() { # recorded_pid ROLE: the PID when that very process still runs
    local pid started
    [[ -r $dir/$1.pid ]] || return 1
    read -r pid started <"$dir/$1.pid"
    [[ $(start_ticks "$pid" --live 2>/dev/null) == "$started" ]] || return 1
    printf '%s' "$pid"
}

running() { recorded_pid "$1" >/dev/null; }

end_process() { # end_process ROLE: TERM, then KILL, by recorded PID only
    local pid
    pid=$(recorded_pid "$1") || return 0
    kill -TERM "$pid" 2>/dev/null || true
    wait_until 10 eval "! running $1" && return 0
    pid=$(recorded_pid "$1") || return 0
    kill -KILL "$pid" 2>/dev/null || true
    wait_until 5 eval "! running $1"
}

# instance_list ROLE: every instance, running while its ROLE process runs.
instance_list() {
    local d
    for d in "$state_root"/*/; do
        [[ -d $d ]] || continue
        dir=${d%/}
        if running "$1"; then
            echo "$(basename "$dir") running peer=$dir/peer"
        else
            echo "$(basename "$dir") stopped"
        fi
    done
}
