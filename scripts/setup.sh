# Shared by ./run and ./test: installs the Debian packages that are missing.
vyr_install_packages() {
  local list missing=() p status
  local -A installed=()
  list=$(grep -vE '^\s*(#|$)' "$VYR_ROOT/scripts/packages.txt")
  # One query for the whole list (one per package took seconds); a package
  # dpkg does not know is left out of its answer and so counts as missing.
  while read -r status p; do
    if [ "$status" = ii ]; then installed[$p]=1; fi
  done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $list 2>/dev/null || true)
  for p in $list; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # RUNLEVEL=1 keeps daemons the tests start themselves (slapd) from being started by the install
  RUNLEVEL=1 DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# VYR_JOBS, when a positive number, or every core this process may use.
vyr_jobs() {
  case "${VYR_JOBS:-}" in
    '' | *[!0-9]* | 0*) nproc 2>/dev/null || echo 2 ;;
    *) echo "$VYR_JOBS" ;;
  esac
}
