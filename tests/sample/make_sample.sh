#!/bin/sh
# Makes tests/data/sample.vyr and tests/data/sample.yaf again with the
# generator of BUILD (default build/test-release, the release tree of
# ./test), inside the sandbox, under the sample's own record-protection key.
# A BUILD not configured yet is configured as ./test does; the generator and
# the catalogue are built when they are missing or out of date (VYR_JOBS
# compilers at once, as for ./test).
#   tests/sample/make_sample.sh [BUILD]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/test-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_TESTS=ON -DVYR_BENCH=ON >/dev/null
fi
ninja -C "$build" ${VYR_JOBS:+-j"$VYR_JOBS"} make_sample_container catalogue >&2
build=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/share/vyr_pro" "$work/etc" "$work/home" "$work/out"
cp "$build/catalogue/wqml0409.mdb" "$work/share/vyr_pro/"
cp "$root/tests/data/sample/record-protection.key" "$work/etc/"
"$root/tests/support/sandbox" --etc "$work/etc" --share "$work/share" --home "$work/home" -- \
  "$build/tests/sample/make_sample_container" "$work/out" "$root/tests/data/sample"
cp "$work/out/sample.vyr" "$work/out/sample.yaf" "$root/tests/data/"
chmod 644 "$root/tests/data/sample.vyr" "$root/tests/data/sample.yaf"
