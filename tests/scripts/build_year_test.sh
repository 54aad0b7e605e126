#!/usr/bin/env bash
# The build year comes from the build, not from CMake's configure step: a probe project that
# uses cmake/BuildYear.cmake, configured on New Year's Eve and built the next day, carries the
# new year; a second build in the same year compiles nothing. SOURCE_DATE_EPOCH plays the clock.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
at() { date -u -d "$1" +%s; }

mkdir "$work/src"
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(year_probe LANGUAGES CXX)
include($root/cmake/BuildYear.cmake)
add_executable(probe probe.cpp)
target_include_directories(probe PRIVATE \${CMAKE_BINARY_DIR}/generated)
boot_build_year_header(probe \${CMAKE_BINARY_DIR}/generated/app/build_year.h)
CMAKE
cat >"$work/src/probe.cpp" <<'CPP'
#include <cstdio>
#include "app/build_year.h"
int main() { std::printf("%d\n", BOOT_BUILD_YEAR); }
CPP

SOURCE_DATE_EPOCH=$(at 2031-12-31T23:00:00) cmake -S "$work/src" -B "$work/build" >/dev/null ||
  fail "configure"
build() {  # build at the given time; the build's output in $log
  log=$(SOURCE_DATE_EPOCH=$(at "$1") cmake --build "$work/build" 2>&1) || fail "build at $1: $log"
}
build 2032-01-01T00:30:00
[ "$("$work/build/probe")" = 2032 ] || fail "built in 2032, configured in 2031: shows $("$work/build/probe")"
build 2032-07-01T00:00:00
grep -q "Building CXX" <<<"$log" && fail "the same year compiled again: $log"
[ "$("$work/build/probe")" = 2032 ] || fail "second build in 2032 shows $("$work/build/probe")"
build 2033-03-01T00:00:00
[ "$("$work/build/probe")" = 2033 ] || fail "built in 2033 without reconfiguring: shows $("$work/build/probe")"

[ "$failures" -eq 0 ] && echo "build year: taken when the build runs"
exit $((failures > 0))
