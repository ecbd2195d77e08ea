#!/usr/bin/env bash
# Shard download throughput of a sync cycle against curl | tee | sha256sum,
# and the companion's peak memory. DOWNLOAD_MIB (default 256) and
# DOWNLOAD_ROUNDS (default 3) adjust the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exec node bench/download.mjs
