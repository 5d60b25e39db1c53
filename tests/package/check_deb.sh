#!/usr/bin/env bash
# Packs the .deb from this build and has lintian check it: no error and no warning may remain.
# Skipped (status 77) where lintian is not installed.
#   check_deb.sh <build folder>
set -euo pipefail
build=$1
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(find "$out" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || { echo "cpack made no .deb"; cat "$out/cpack.log"; exit 1; }
lintian --fail-on error,warning --tag-display-limit 0 "$deb"
