#!/usr/bin/env bash
# Installs what vyrcmd reads at run time: the message catalogues (one per
# language) and the resource files in the share folder. Only files that
# changed are copied.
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

# The resource files of the sign-in dialog (forms and the product icon),
# beside the catalogue where the resource loader looks for them.
root=$(cd "$(dirname "$0")/.." && pwd)
for f in "$root"/directory/qt/resources/*/*; do
  [ -f "$f" ] || continue
  rel=${f#"$root/directory/qt/resources/"}
  if ! cmp -s "$f" "$share/$rel"; then
    $sudo install -D -m 0644 "$f" "$share/$rel"
  fi
done

# The French Qt translation that the sign-in dialog installs for French users
# (Qt's own texts: standard buttons, edit menus). Debian's qt_fr.qm only names
# other files, which a translation loaded from memory cannot follow, so the
# base module's file itself is installed under that name.
qm=/usr/share/qt5/translations/qtbase_fr.qm
if [ -f "$qm" ] && ! cmp -s "$qm" "$share/ui/qt_fr.qm"; then
  $sudo install -D -m 0644 "$qm" "$share/ui/qt_fr.qm"
fi

# The record-protection key and the secret-protection key (stored directory
# passwords, cached sign-ins): a random one when the machine has none yet. An
# existing key is never replaced, so what was written with it stays readable.
for key in /etc/korvo/record-protection.key /etc/korvo/secret-protection.key; do
  if [ ! -e "$key" ]; then
    hex=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    [ ${#hex} -eq 32 ] || { echo "install-runtime: could not read /dev/urandom" >&2; exit 1; }
    printf '%s\n' "$hex" | $sudo install -D -o root -g root -m 0644 /dev/stdin "$key"
  fi
done
