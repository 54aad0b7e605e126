#!/usr/bin/env bash
# Longer fault-injection runs on demand: the FaultInjection end-to-end cases (boot against
# bootnode with faults at set rates) with a fresh seed each round and larger images.
#
#   scripts/fault_soak.sh                    10 rounds, images 5 times the suite's size
#   scripts/fault_soak.sh 50 10              50 rounds, 10 times
#   scripts/fault_soak.sh --late-remainder   also the disabled cases of the late-remainder
#                                            weakness (expected to fail until it is fixed)
#   scripts/fault_soak.sh --timing           also the cases of a node with a real node's
#                                            timing (late replies, gateway restarts)
#   BUILD_DIR=build-x scripts/fault_soak.sh  (default build/, built here when needed)
#
# Prints every run's figures and the totals. A failed round prints its seed: rerun it with
# BOOT_FAULT_SEED=<seed> BOOT_FAULT_SCALE=<scale> build/tests/test_e2e --gtest_filter=...
set -uo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
filter='*FaultInjection*'
extra=()
if [ "${1:-}" = --late-remainder ]; then
  filter='*FaultInjection*:*LateRemainder*'
  extra=(--gtest_also_run_disabled_tests)
  shift
elif [ "${1:-}" = --timing ]; then
  filter='*FaultInjection*:*LateReplies*:*GatewayRestart*'
  shift
fi
rounds=${1:-10}
scale=${2:-5}

cmake -S . -B "$build" >/dev/null && cmake --build "$build" -j"$(nproc)" --target test_e2e >/dev/null ||
  { echo "build failed" >&2; exit 1; }

log=$(mktemp "${TMPDIR:-/tmp}/boot-soak-XXXXXX.log")
failed=0
for ((round = 1; round <= rounds; round++)); do
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  echo "== round $round/$rounds: seed $seed, scale $scale"
  if ! BOOT_FAULT_SEED=$seed BOOT_FAULT_SCALE=$scale "$build/tests/test_e2e" \
    --gtest_filter="$filter" "${extra[@]}" >"$log.round" 2>&1; then
    failed=$((failed + 1))
    grep -E '^\[  FAILED  \] .*(GetParam\(\) = [A-Za-z]+|FaultInjectionEnd[.A-Za-z]+)$' "$log.round" | sort -u
    echo "   reproduce: BOOT_FAULT_SEED=$seed BOOT_FAULT_SCALE=$scale $build/tests/test_e2e --gtest_filter='$filter' ${extra[*]}"
  fi
  grep '^\[ figures  \]' "$log.round" | sed 's/^\[ figures  \] /   /'
  cat "$log.round" >>"$log"
done
rm -f "$log.round"

echo
grep '^\[ figures  \]' "$log" | awk '
  match($0, /: [0-9]+ records/) { records += substr($0, RSTART + 2, RLENGTH - 10) + 0; runs++ }
  match($0, /[0-9]+ attempts/) { attempts += substr($0, RSTART, RLENGTH - 9) + 0 }
  match($0, /[0-9]+ padded/) { padded += substr($0, RSTART, RLENGTH - 7) + 0 }
  match($0, /[0-9]+ dropped/) { dropped += substr($0, RSTART, RLENGTH - 8) + 0 }
  match($0, /[0-9]+ faked/) { faked += substr($0, RSTART, RLENGTH - 6) + 0 }
  match($0, /[0-9]+ bytes garbled/) { garbled += substr($0, RSTART, RLENGTH - 14) + 0 }
  match($0, /false acknowledgements [0-9]+/) { false_acks += substr($0, RSTART + 23) + 0 }
  /failed after 5 attempts/ { specified++ }
  END {
    printf "totals: %d downloads, %d records, %d attempts; faults: %d padded replies, %d dropped, %d faked, %d bytes garbled; %d runs ended with a specified failure; false acknowledgements %d\n",
      runs, records, attempts, padded, dropped, faked, garbled, specified, false_acks
  }'
echo "rounds failed: $failed of $rounds (full log: $log)"
[ "$failed" -eq 0 ]
