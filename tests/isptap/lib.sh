# Shared by the isptap end-to-end scripts: re-entry into the sandbox, running the tool,
# byte-exact comparisons. Scripts call: source lib.sh; enter_sandbox [SANDBOX OPTIONS] -- "$@"
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
failures=0
passes=0

# Re-runs the calling script inside a fresh sandbox (private network, /sys, /tmp).
enter_sandbox() {
    local options=()
    while [[ $1 != -- ]]; do
        options+=("$1")
        shift
    done
    shift
    if [[ -z ${ISPTAP_E2E_INNER:-} ]]; then
        exec "$repo/scripts/sandbox" "${options[@]}" --setenv ISPTAP_E2E_INNER=1 -- \
            bash "$(realpath "${BASH_SOURCE[1]}")" "$@"
    fi
    # The scripts mount over /sys and write into /lib64: a stray ISPTAP_E2E_INNER on the host
    # must not get them that far. Inside, loopback is the only interface and the checkout is
    # read-only.
    if [[ -w $repo ]] || grep -v '|' /proc/net/dev | grep -qv '^ *lo:'; then
        echo "not inside scripts/sandbox; refusing to run" >&2
        exit 1
    fi
}

ok() {
    passes=$((passes + 1))
    echo "ok: $1"
}

not_ok() {
    failures=$((failures + 1))
    echo "FAIL: $1"
}

# same_file CASE WHAT EXPECTED ACTUAL
same_file() {
    if cmp -s "$3" "$4"; then
        return 0
    fi
    echo "--- $1: $2 differs (expected, then actual; od -c, first 40 lines)"
    od -c "$3" | head -40
    echo "---"
    od -c "$4" | head -40
    return 1
}

# Runs isptap in $work with argv[0] "isptap" so that the option parser's messages are fixed.
# Extra redirections go in $redirect (e.g. ">&-"). Sets $status; output in $out and $err.
run_isptap() {
    (cd "$work" && eval "exec -a isptap \"\$ISPTAP\" \"\$@\" >\"\$out\" 2>\"\$err\" ${redirect:-}")
    status=$?
}

finish() {
    echo "$passes passed, $failures failed"
    [[ $failures -eq 0 ]]
}

usage_text() {
    printf '%s\n' "usage: " \
        "         isptap [moudle] [moudle ARGS] [--uri uriName] [uri ARGS] " \
        "         --help: shows this help" \
        "         --uri uriName: register service base on uriName " \
        "         [uri ARGS]: optionally passing ARGS to service " \
        "         moudle [moudle ARGS]: dumps only module, optionally passing ARGS to it"
}
