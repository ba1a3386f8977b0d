#!/bin/sh
# Makes tests/data/sample.vyr and tests/data/sample.yaf again with the
# generator of BUILD (default build/h), inside the sandbox, under the
# sample's own record-protection key.
#   tests/sample/make_sample.sh [BUILD]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/h}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/share/vyr_pro" "$work/etc" "$work/home" "$work/out"
cp "$build/catalogue/wqml0409.mdb" "$work/share/vyr_pro/"
cp "$root/tests/data/sample/record-protection.key" "$work/etc/"
"$root/tests/support/sandbox" --etc "$work/etc" --share "$work/share" --home "$work/home" -- \
  "$build/tests/sample/make_sample_container" "$work/out" "$root/tests/data/sample"
cp "$work/out/sample.vyr" "$work/out/sample.yaf" "$root/tests/data/"
chmod 644 "$root/tests/data/sample.vyr" "$root/tests/data/sample.yaf"
