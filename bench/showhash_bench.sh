#!/usr/bin/env bash
# Whole-process speed of "vyrcmd sh -2 -f FILE" against "openssl dgst -sha256"
# and "sha256sum" on one file (1 GiB by default), page cache warm: the best of
# several runs of each, their throughput ratios and peak resident memory.
#
# Usage: bench/showhash_bench.sh VYRCMD CATALOGUE [SIZE_MIB] [RUNS]
# VYRCMD is an optimised build of the program and CATALOGUE its built English
# catalogue (wqml0409.mdb). The program runs in the test sandbox, which mounts
# a private share folder holding the catalogue.
set -euo pipefail
vyrcmd=$(readlink -f "$1")
catalogue=$(readlink -f "$2")
size_mib=${3:-1024}
runs=${4:-5}
root=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d /tmp/showhash_bench.XXXXXX)
cleanup() { rm -f "$work/data" "$work/runner.sh" "$work"/share/vyr_pro/*; rmdir "$work/share/vyr_pro" "$work/share" "$work/home" "$work" 2>/dev/null || true; }
trap cleanup EXIT
mkdir -p "$work/share/vyr_pro" "$work/home"
cp "$catalogue" "$work/share/vyr_pro/wqml0409.mdb"
head -c "$((size_mib * 1048576))" /dev/urandom >"$work/data"

cat >"$work/runner.sh" <<SCRIPT
set -eu
cd "$work"
cat data >/dev/null
best() {
  name=\$1; shift
  bt=999999; bm=0
  for i in \$(seq $runs); do
    out=\$( { /usr/bin/time -f "%e %M" "\$@" >/dev/null; } 2>&1 | tail -1 )
    t=\${out% *}; m=\${out#* }
    if awk "BEGIN{exit !(\$t < \$bt)}"; then bt=\$t; fi
    if [ "\$m" -gt "\$bm" ]; then bm=\$m; fi
  done
  echo "\$name \$bt \$bm"
}
export LANG=C.UTF-8 LC_ALL=C.UTF-8
best vyrcmd "$vyrcmd" sh -2 -q -f data
best openssl openssl dgst -sha256 data
best sha256sum sha256sum data
SCRIPT

"$root/tests/support/sandbox" --share "$work/share" --home "$work/home" -- /bin/sh "$work/runner.sh" |
  awk -v mib="$size_mib" '
    { t[$1] = $2; m[$1] = $3 }
    END {
      printf "%-10s %9s %10s %12s\n", "program", "seconds", "MiB/s", "peak RSS KiB"
      for (p in t) printf "%-10s %9.3f %10.1f %12d\n", p, t[p], (t[p] > 0 ? mib / t[p] : 0), m[p]
      if (t["vyrcmd"] > 0) {
        printf "throughput vyrcmd/openssl   %.3f (target >= 0.9)\n", t["openssl"] / t["vyrcmd"]
        printf "throughput vyrcmd/sha256sum %.3f\n", t["sha256sum"] / t["vyrcmd"]
        printf "vyrcmd peak RSS %.1f MiB (target < 64)\n", m["vyrcmd"] / 1024
      }
    }'
