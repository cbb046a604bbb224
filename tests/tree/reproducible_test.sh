#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two builds of the same sources in different places (the source tree copied to two paths of
# different lengths, one build dir outside it, one inside) give byte-identical stripped
# programs, and no build path is in them: the serial driver's error text names
# tethyd/serial/SerialPort.cpp. Only the shipped programs are built, tests off.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${TETHY_JOBS:-2}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The sources as a firmware build gets them: no build trees, no version control.
copy_sources() {
    mkdir -p "$1"
    if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$top" && git ls-files -z -co --exclude-standard | tar --null -T - -cf -) | tar -C "$1" -xf -
    else
        tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
    fi
}

build() { # build SOURCE BUILD DEST: the shipped programs, installed stripped into DEST
    cmake -S "$1" -B "$2" -DBUILD_TESTING=OFF -DTETHY_BUILD_BENCH=OFF \
        -DTETHY_BUILD_HOST_TOOLS=OFF >"$2.log" 2>&1 &&
        cmake --build "$2" -j"$jobs" --target tethyd isptap >>"$2.log" 2>&1 &&
        DESTDIR=$3 cmake --install "$2" --component device --strip >>"$2.log" 2>&1 ||
        { tail -n 30 "$2.log"; fail "build in $2 failed"; }
}

one=$tmp/a/src
two=$tmp/second-place/deeper/tethy
copy_sources "$one"
copy_sources "$two"
build "$one" "$tmp/a/out" "$tmp/stage-one"
build "$two" "$two/build-here" "$tmp/stage-two"

bindir=usr/local/bin
for program in tethyd isptap; do
    a=$tmp/stage-one/$bindir/$program
    b=$tmp/stage-two/$bindir/$program
    [[ -f $a && -f $b ]] || fail "no $program installed"
    if ! cmp -s "$a" "$b"; then
        echo "sections that differ in $program:"
        diff <(readelf -W -S "$a") <(readelf -W -S "$b") || true
        fail "$program differs between the two builds"
    fi
    if grep -q -a -e "$tmp" "$a" "$b"; then
        fail "$program holds a build path"
    fi
done
names=$(strings "$tmp/stage-one/$bindir/tethyd")
grep -qx 'tethyd/serial/SerialPort.cpp' <<<"$names" ||
    fail "tethyd names its sources otherwise than tethyd/serial/SerialPort.cpp"
echo "ok: tethyd and isptap are the same from both builds and carry no build path"
