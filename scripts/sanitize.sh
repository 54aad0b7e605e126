#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (leak checking
# included) and runs the whole test suite on that build.
#
#   scripts/sanitize.sh                 build-asan, every test
#   scripts/sanitize.sh -R Download     extra arguments go to ctest
#   BUILD_DIR=build-x scripts/sanitize.sh
#
# Every process writes its sanitizer reports into <build>/sanitizer-reports: the test
# binaries, the boot and bootnode children of the end-to-end tests and the children of
# death tests. Any report fails the run, also one from a process whose exit status a test
# expected to be a failure anyway. The run's buffers stay reachable to the end on purpose;
# only unreachable memory counts as a leak.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-asan}

# The standard library's own checks (bounds of operator[], front() of an empty container)
# catch what stays inside a container's capacity, where AddressSanitizer cannot see it.
cmake -S . -B "$build" -DBOOT_SANITIZE=ON -DBOOT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS >/dev/null
cmake --build "$build" -j"$(nproc)"

reports="$(cd "$build" && pwd)/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# exitcode 86: a sanitizer finding is never mistaken for the tool's own failure status 1.
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:log_path=$reports/asan:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86:log_path=$reports/ubsan"

status=0
ctest --test-dir "$build" --output-on-failure -j2 "$@" || status=$?

if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports in $reports:" >&2
  for f in "$reports"/*; do
    echo "---- $f" >&2
    head -60 "$f" >&2
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "tests failed under the sanitizers (ctest status $status)" >&2
  exit "$status"
fi
echo "sanitizers: every test passed, no reports"
