#!/bin/sh
# Usage: vyrcmd_libraries.sh SANDBOX VYRCMD CATALOGUE
# Runs "vyrcmd -?" in the sandbox with the English catalogue and fails when
# the loader mapped the message-bus library on the way: the first power
# listener opens it, no start-up does.
set -eu
sandbox=$1 vyrcmd=$2 catalogue=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/share/vyr_pro" "$work/home"
cp "$catalogue" "$work/share/vyr_pro/wqml0409.mdb"
LANG=C.UTF-8 LC_ALL=C.UTF-8 "$sandbox" --share "$work/share" --home "$work/home" -- env LD_DEBUG=files "$vyrcmd" -? \
  >"$work/out" 2>"$work/loader"
grep -q "^vyrcmd" "$work/out"
# The listing names every object mapped: the C library always.
grep -q "file=libc.so.6 " "$work/loader"
if grep "file=libdbus" "$work/loader" >&2; then
  exit 1
fi
