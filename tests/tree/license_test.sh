#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source and script of the tree carries the project's licence line near its top, so that
# a firmware team's licence scan of any single file finds it; the licence text is at the top.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
tag='SPDX-License-Identifier: Apache-2.0'
grep -q 'Apache License' LICENSE && grep -q 'Version 2.0, January 2004' LICENSE ||
    { echo "FAIL: LICENSE is not the Apache License 2.0 text"; exit 1; }

if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files)
else
    mapfile -t files < <(find . -path ./build\* -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||')
fi
missing=()
for f in "${files[@]}"; do
    [[ -f $f ]] || continue
    case $f in
        tests/fuzz/corpus/* | tests/data/* | tests/e2e/fixtures/* | *.md | LICENSE) continue ;;
    esac
    case ${f##*/} in
        *.cpp | *.h | *.c | *.in | *.cmake | CMakeLists.txt | *.mk | *.sh | *.py | \
            *.bash | *.1 | *.service | tethyd.default) ;;
        *) head -c2 "$f" | grep -q '^#!' || continue ;;
    esac
    head -n 3 "$f" | grep -qF "$tag" || missing+=("$f")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    printf 'FAIL: no "%s" line in the first three lines of:\n' "$tag"
    printf '  %s\n' "${missing[@]}"
    exit 1
fi
echo "ok: ${#files[@]} tracked files, every source and script carries the licence line"
