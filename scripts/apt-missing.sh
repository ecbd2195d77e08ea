# Sourced by scripts/install-*.sh: finds which Debian packages are missing and
# installs just those with apt-get, through sudo when not run as root.
#   find_missing PKG...        sets the array `missing` to the packages of
#                              PKG... that are not installed
#   install_missing WHO PKG... "WHO: installing PKG..." on stderr, then
#                              apt-get update and install, no recommends
# `sudo` holds "sudo" or nothing, for the caller's own root commands.

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

find_missing() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}

install_missing() {
  local who=$1
  shift
  echo "$who: installing $*" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "$@"
}
