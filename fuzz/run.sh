#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one for a while.
#
#   fuzz/run.sh                  every target, 30 s each
#   fuzz/run.sh 600              every target, 10 minutes each
#   fuzz/run.sh 600 fuzz_image   one target (or several), 10 minutes each
#
# Each target starts from its committed seeds (fuzz/corpus/<target>) plus what earlier runs
# found (kept in the build directory, never in the repository). A crash, a broken check or
# a hang leaves its input in <build>/fuzz-artifacts and makes the script fail; copy it into
# fuzz/corpus/<target>/ and add a unit test for it. Prints the executions of every target.
#
# Environment: BUILD_DIR (default build-fuzz beside fuzz/), FUZZ_FLAGS (extra libFuzzer
# flags), JOBS (build parallelism, default 2).
set -u -o pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${1:-30}
shift $(($# > 0 ? 1 : 0))
all_targets=(fuzz_options fuzz_image fuzz_txn_scan fuzz_record_scan fuzz_endpoint)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [seconds] [target...]" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DBOOT_FUZZ=ON -DBOOT_TESTS=OFF -DBOOT_WERROR=ON >/dev/null ||
  exit 1
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}" >/dev/null || {
  echo "build failed: cmake --build $build --target ${targets[*]}" >&2
  exit 1
}

# Streams longer than the 512-byte ring only occur with room for them.
max_len() {
  case $1 in
    fuzz_txn_scan | fuzz_record_scan) echo 2048 ;;
    fuzz_image) echo 1024 ;;
    *) echo 256 ;;
  esac
}

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
failed=0
summary=()
for t in "${targets[@]}"; do
  work=$build/fuzz-corpus/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$work" "$(dirname "$log")"
  dict=()
  [ -f "$here/dict/$t.dict" ] && dict=(-dict="$here/dict/$t.dict")
  echo "== $t: $seconds s"
  # New inputs go to the work corpus; the committed seeds are only read.
  # shellcheck disable=SC2086
  "$build/fuzz/$t" "$work" "$here/corpus/$t" -max_total_time="$seconds" -timeout=10 \
    -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "${dict[@]}" ${FUZZ_FLAGS:-} >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ $rc -ne 0 ] || grep -qE '^==[0-9]+==ERROR|deadly signal|check failed|runtime error|ALARM' "$log"; then
    failed=1
    summary+=("$t: FAILED (exit $rc) after ${runs:-?} executions; log $log")
    grep -E 'check failed|runtime error|ERROR:|SUMMARY|Test unit written|ALARM' "$log" | head -20
    echo "replay: $build/fuzz/$t <the unit written above>"
  else
    summary+=("$t: ${runs:-?} executions (${rate:-?}/s), 0 crashes")
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit $failed
