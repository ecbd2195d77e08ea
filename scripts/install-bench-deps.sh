#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks need (`make bench`
# calls this; `make test` does not): the programs the companion is measured
# against. nginx is started by bench/shard-endpoint.sh as an unprivileged
# foreground process with its own configuration; the system's nginx service
# is left alone (on a fresh install a policy-rc.d that refuses keeps the
# package from starting it, where the machine has none of its own). golang-go builds the /api/status anchor (bench/status-anchor)
# from the standard library, offline.
# Returns at once when every package is already present.
set -euo pipefail
# shellcheck source=scripts/apt-missing.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-missing.sh"

packages=(nginx golang-go wrk curl openssl)

find_missing "${packages[@]}"
[ ${#missing[@]} -eq 0 ] && exit 0

fresh_nginx=0
[[ " ${missing[*]} " == *" nginx "* ]] && fresh_nginx=1
# Keep the package's service from starting at install time where the
# machine honours policy-rc.d; without systemd nothing is started anyway.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ $fresh_nginx == 1 && ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
restore_policy() { if [[ $own_policy == 1 ]]; then $sudo rm -f "$policy"; fi; }
trap restore_policy EXIT
install_missing install-bench-deps "${missing[@]}"
