#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tethyctl is one user of the peer library's public face: it includes nothing of peer/ beyond
# peer/include/tethy/, and the face itself includes nothing of the library's insides.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
bad=()
# "file" includes of the tool: its own files, the face, or the generated version header.
while IFS=: read -r file line text; do
    name=$(sed -E 's/^#include "([^"]*)".*/\1/' <<<"$text")
    case $name in
        tethy/*) [[ -f peer/include/$name ]] && continue ;;
        TethyVersion.h) continue ;;
        */*) ;;
        *) [[ -f tethyctl/$name ]] && continue ;;
    esac
    bad+=("$file:$line: $text")
done < <(grep -nE '^#include "' tethyctl/*.cpp tethyctl/*.h)
# The face: its own headers and the shared protocol headers beneath it.
while IFS=: read -r file line text; do
    name=$(sed -E 's/^#include "([^"]*)".*/\1/' <<<"$text")
    case $name in
        protocol/Commands.h | protocol/Link.h) continue ;;
        */*) ;;
        *) [[ -f peer/include/tethy/$name ]] && continue ;;
    esac
    bad+=("$file:$line: $text")
done < <(grep -nE '^#include "' peer/include/tethy/*.h)
if [[ ${#bad[@]} -gt 0 ]]; then
    printf 'FAIL: includes past the public face of the peer library:\n'
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "PASS: tethyctl and the face include only the face"
