#!/usr/bin/env bash
# Installs the Debian packages that the Windows cross-build, its tests under
# Wine and the Windows bundle need: the mingw-w64 toolchain (x86_64, posix
# threads), Wine to run console programs without a display, wixl for the MSI,
# zip, Boost's headers, and what building the dependencies from their source
# packages uses (scripts/build-windows-deps.sh).
# Returns at once when every package is already present.
set -euo pipefail

packages=(
  # Toolchain: the posix-thread variants give std::thread and std::mutex.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev
  # Wine: the 64-bit loader and the `wine` front end.
  wine wine64
  # The installer and the zip bundle.
  wixl msitools zip unzip
  # Headers used as they are.
  libboost1.81-dev
  # Building the dependencies from Debian's source packages.
  build-essential dpkg-dev cmake ninja-build make perl pkg-config
  xz-utils bzip2 gzip tar ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-windows-deps: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
