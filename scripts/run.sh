#!/usr/bin/env bash
# Builds, then runs the program with the given options (e.g. --server).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
exec "$root/build/bin/voxelund" "$@"
