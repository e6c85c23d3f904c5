#!/usr/bin/env bash
# Builds, then runs the program with the given options (e.g. --server); its world is
# build/world unless --map-dir or the map-dir setting names another. exec lets Ctrl+C
# reach the program and makes its exit code the script's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
exec "$root/build/bin/voxelund" "$@"
