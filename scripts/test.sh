#!/usr/bin/env bash
# Builds, then runs every test; under a virtual X server when no display is set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
cd "$root/build"
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
	exec xvfb-run -a ctest --output-on-failure -j "$(nproc)"
fi
exec ctest --output-on-failure -j "$(nproc)"
