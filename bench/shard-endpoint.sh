#!/usr/bin/env bash
# The /shards/ measurements against nginx now run in bench/anchors.sh, side by
# side with the /api/status anchor; this name is kept for the commands in
# older notes.
exec bash "$(dirname "${BASH_SOURCE[0]}")/anchors.sh" "$@"
