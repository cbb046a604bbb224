#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/sandbox run by an ordinary user where the kernel allows no user namespace for one:
# one line that says so, and a failure, before anything is mounted. The refusal comes from a
# stand-in unshare; run by root, the test drops to nobody, since root needs no user namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd -P)
if [[ $(id -u) -eq 0 ]]; then
    exec runuser -u nobody -- bash "$0" "$@"
fi
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
cat >"$bin/unshare" <<'STUB'
#!/bin/sh
for a in "$@"; do [ "$a" = --user ] && { echo "unshare: unshare failed: Operation not permitted" >&2; exit 1; }; done
echo "unexpected: unshare $*" >&2
exit 2
STUB
chmod 0755 "$bin/unshare"
status=0
err=$(PATH=$bin:$PATH "$top/scripts/sandbox" -- true 2>&1) || status=$?
[[ $status -eq 1 ]] || { echo "FAIL: status $status, expected 1"; exit 1; }
[[ $(wc -l <<<"$err") -eq 1 && $err == "sandbox: not root, and this kernel does not let an ordinary user make a user namespace"* ]] ||
    { echo "FAIL: expected one line saying so, got [$err]"; exit 1; }
echo "PASS"
