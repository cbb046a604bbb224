#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the Python module's and the conformance suite's tests (pytest, the system's interpreter)
# as an ordinary user, as a peer team's CI does: run by root, they drop to nobody and the
# simulated appliance then runs without root in a user namespace.
#   tests/python/run.sh PYTHON BUILD-DIR TEST-FILE...
set -euo pipefail
python=$1 build=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd -P)
user=${TETHY_TEST_USER:-nobody}
if [[ $(id -u) -eq 0 && $user != root ]]; then
    for f in "$build/python/tethy/__init__.py" "$build/tethyd/tethyd" "$here/conftest.py"; do
        runuser -u "$user" -- test -r "$f" ||
            { echo "run.sh: $user cannot read $f: make the tree readable or set TETHY_TEST_USER" >&2; exit 1; }
    done
    cd /tmp
    exec runuser -u "$user" -- env HOME=/tmp TETHY_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1 \
        "$python" -m pytest -p no:cacheprovider -q "$@"
fi
cd /tmp
PYTHONDONTWRITEBYTECODE=1 TETHY_BUILD_DIR=$build exec "$python" -m pytest -p no:cacheprovider -q "$@"
