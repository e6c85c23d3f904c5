#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each for the given seconds
# (default 60), FUZZ_JOBS (default 6) targets at a time, starting from the seeds of our own
# writers and the regression corpus. Give target names after the seconds to run only those.
# A finding lands in build-fuzz/fuzz/findings/<target>/; copy it to fuzz/corpus/<target>/
# once it is fixed, so the replay test keeps it fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-6}
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVOXELUND_FUZZ=ON \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets

out="$build/fuzz"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
	for source in "$root"/fuzz/fuzz_*.cpp; do
		targets+=("$(basename "$source" .cpp)")
	done
fi

run_target() {
	local name=$1
	mkdir -p "$out/work/$name" "$out/findings/$name" "$out/logs"
	"$out/${name}_replay" --write-seeds "$out/seeds/$name"
	# -rss_limit_mb and -malloc_limit_mb make an unbounded allocation a finding.
	if "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
		-malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$out/findings/$name/" \
		"$out/work/$name" "$out/seeds/$name" "$root/fuzz/corpus/$name" \
		>"$out/logs/$name.log" 2>&1; then
		local runs
		runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$name.log" |
			grep -o '[0-9]*$' || echo '?')
		echo "$name: no finding, $runs executions"
	else
		echo "$name: FINDING, see $out/logs/$name.log and $out/findings/$name/"
		return 1
	fi
}
export -f run_target
export out seconds root

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}'
