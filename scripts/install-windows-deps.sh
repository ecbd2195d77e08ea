#!/usr/bin/env bash
# Installs the Debian packages that the Windows cross-build, its tests under
# Wine and the Windows bundle need: the mingw-w64 toolchain (x86_64, posix
# threads), Wine to run console programs without a display, wixl for the MSI,
# zip, Boost's headers, and what building the dependencies from their source
# packages uses (scripts/build-windows-deps.sh).
# Returns at once when every package is already present.
set -euo pipefail
# shellcheck source=scripts/apt-missing.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-missing.sh"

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

find_missing "${packages[@]}"
[ ${#missing[@]} -eq 0 ] && exit 0

install_missing install-windows-deps "${missing[@]}"
