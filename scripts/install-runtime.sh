#!/usr/bin/env bash
# Installs what vyrcmd reads at run time: the message catalogue in the share
# folder. Only files that changed are copied.
set -euo pipefail
build=$1
share=/usr/share/korvo/vyr_pro
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
for f in "$build"/catalogue/*.mdb; do
  [ -e "$f" ] || continue
  if ! cmp -s "$f" "$share/$(basename "$f")"; then
    $sudo install -D -m 0644 "$f" "$share/$(basename "$f")"
  fi
done
