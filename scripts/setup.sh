# Shared by ./run and ./test: installs the Debian packages that are missing.
vyr_install_packages() {
  local list missing=()
  list=$(grep -vE '^\s*(#|$)' "$VYR_ROOT/scripts/packages.txt")
  for p in $list; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # RUNLEVEL=1 keeps daemons the tests start themselves (slapd) from being started by the install
  RUNLEVEL=1 DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

vyr_jobs() {
  nproc 2>/dev/null || echo 2
}
