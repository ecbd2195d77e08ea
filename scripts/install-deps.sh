#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Returns at once when every package is already present.
set -euo pipefail
# shellcheck source=scripts/apt-missing.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-missing.sh"

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev libboost1.81-dev libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm chromium wrk curl procps
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
)

find_missing "${packages[@]}"
# Some machines ship Node.js with npm bundled in the nodejs package.
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]:-}"
[ ${#missing[@]} -eq 0 ] && exit 0

install_missing install-deps "${missing[@]}"
