#!/usr/bin/env bash
# Fails when a library that the program opens only at first use is loaded with it: libcurl
# and its dependencies would then be mapped and relocated before the first frame again.
#   check_not_loaded.sh <binary>
set -euo pipefail
binary=$1
loaded=$(ldd "$binary")
if grep -i 'libcurl' <<<"$loaded"; then
    echo "$binary loads libcurl at start; it is meant to be opened at the first request"
    exit 1
fi
