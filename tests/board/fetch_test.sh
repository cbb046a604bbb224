#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The newcomer's way to the board's sources: scripts/buildroot --fetch fetches Buildroot and
# patchelf into an empty sources directory and keeps them only when they match the hashes
# kept in the tree. Served here from a mirror on this machine (file://, and HTTP on the
# loopback of a network namespace of the test's own), since no machine here reaches the
# real sites: a good mirror (either compression), a file with another content refused, a
# stored file that was changed refused.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
# shellcheck source=tests/e2e/lib.sh
source "$top/tests/e2e/lib.sh"
set -e
dl=${TETHY_BUILDROOT_DL:-$top/../shared/dl}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -r $dl/buildroot-2025.02.16.tar.xz && -r $dl/patchelf-0.13.tar.xz ]] ||
    fail "no Buildroot sources in $dl to serve"

fetch() { # fetch SITE SOURCES-DIR: scripts/buildroot --fetch from SITE into SOURCES-DIR
    TETHY_BUILDROOT_SITE=$1 TETHY_BUILDROOT_DL=$2 "$top/scripts/buildroot" --out "$work/out" \
        --fetch >"$work/fetch.log" 2>&1
}

note "a mirror with Buildroot as .tar.gz and patchelf as .tar.xz"
mkdir "$work/mirror"
xz -dc "$dl/buildroot-2025.02.16.tar.xz" | gzip -1 >"$work/mirror/buildroot-2025.02.16.tar.gz"
cp "$dl/patchelf-0.13.tar.xz" "$work/mirror/"
fetch "file://$work/mirror" "$work/sources" || { cat "$work/fetch.log" >&2; fail "fetch from file://"; }
assert_match 'fetching file://.*/buildroot-2025.02.16.tar.gz' "$(cat "$work/fetch.log")" "the fetch"
cmp -s "$work/mirror/buildroot-2025.02.16.tar.gz" "$work/sources/buildroot-2025.02.16.tar.gz" ||
    fail "Buildroot is not kept as fetched"
cmp -s "$dl/patchelf-0.13.tar.xz" "$work/sources/patchelf-0.13.tar.xz" ||
    fail "patchelf is not kept as fetched"
# Both there now: the next run fetches nothing and checks what it has.
fetch "file:///nonexistent" "$work/sources" || { cat "$work/fetch.log" >&2; fail "second run"; }
assert_no_match 'fetching' "$(cat "$work/fetch.log")" "the second run"

note "a mirror whose patchelf has another content: refused, nothing kept"
mkdir "$work/bad" "$work/bad/patchelf-0.13"
cp "$work/mirror/buildroot-2025.02.16.tar.gz" "$work/bad/"
echo "not patchelf" >"$work/bad/patchelf-0.13/README"
tar -C "$work/bad" -cJf "$work/bad/patchelf-0.13.tar.xz" patchelf-0.13
status=0
fetch "file://$work/bad" "$work/sources-bad" || status=$?
[[ $status -ne 0 ]] || fail "a patchelf of another content was taken"
assert_match 'patchelf-0.13 as fetched does not match its hash in .*: refused' \
    "$(cat "$work/fetch.log")" "the refusal"
[[ ! -e $work/sources-bad/patchelf-0.13.tar.xz && -z $(find "$work/sources-bad" -name '.*part') ]] ||
    fail "the refused file was kept"

note "a stored file changed after it was fetched: refused"
printf 'x' >>"$work/sources/patchelf-0.13.tar.xz"
status=0
fetch "file://$work/mirror" "$work/sources" || status=$?
[[ $status -ne 0 ]] || fail "a changed patchelf was taken"
assert_match 'patchelf-0.13.tar.xz does not match its hash' "$(cat "$work/fetch.log")" "the refusal"

note "over HTTP, from a server on the loopback of a network namespace of this test"
if [[ $(id -u) -ne 0 ]] || ! unshare -n true 2>/dev/null; then
    echo "skipped: a network namespace needs root"
    exit 0
fi
# Inside the namespace: loopback up, the mirror served on it, the fetch, the server ended.
unshare -n bash -c '
    set -e
    source "$1/scripts/lib/wait-lib.sh"
    ip link set lo up
    cd "$2/mirror"
    /usr/bin/python3 -m http.server --bind 127.0.0.1 8731 >"$2/http.log" 2>&1 &
    server=$!
    trap "kill $server" EXIT
    serving() { curl -fsS -o /dev/null http://127.0.0.1:8731/ 2>/dev/null; }
    wait_until 20 serving || { echo "no HTTP server" >&2; exit 1; }
    TETHY_BUILDROOT_SITE=http://127.0.0.1:8731 TETHY_BUILDROOT_DL=$2/sources-http \
        "$1/scripts/buildroot" --out "$2/out" --fetch >"$2/fetch.log" 2>&1
' bash "$top" "$work" || { cat "$work/fetch.log" "$work/http.log" >&2; fail "fetch over HTTP"; }
assert_match 'fetching http://127.0.0.1:8731/buildroot-2025.02.16.tar.gz' "$(cat "$work/fetch.log")" \
    "the fetch over HTTP"
[[ -r $work/sources-http/buildroot-2025.02.16.tar.gz && -r $work/sources-http/patchelf-0.13.tar.xz ]] ||
    fail "nothing kept from the HTTP mirror"
echo "fetch test passed"
