#!/usr/bin/env bash
# Builds the Windows boot.exe with mingw-w64, runs its unit tests under Wine, then runs
# boot.exe against the Linux simulated node (TCP client, TCP listener, a pty as COM port)
# and compares its output with the Linux boot's.
#   WIN_BUILD_DIR  cross build folder (default build-win); the Wine prefix lives in it
#   BUILD_DIR      Linux build folder for the node and the comparison (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-win}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres /usr/lib/wine/wine64; do
  command -v "$tool" >/dev/null || {
    echo "missing $tool: apt-get install g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64" >&2
    exit 2
  }
done

echo "== cross build ($WIN_BUILD_DIR)"
cmake -S . -B "$WIN_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$WIN_BUILD_DIR" -j"$JOBS"

echo "== Linux build ($BUILD_DIR)"
cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS" --target boot bootnode test_e2e

export WINEPREFIX=$ROOT/$WIN_BUILD_DIR/wineprefix
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# Wine's background services otherwise hold each test's stderr open and runs hang: start a
# persistent server and let one throwaway run bring the prefix up first.
stop_wine() { /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null
timeout 300 "$ROOT/scripts/wine_run.sh" wineboot >/dev/null 2>&1 </dev/null || true
# Links a test made for COM ports and left behind by a killed run.
find "$WINEPREFIX/dosdevices" -maxdepth 1 -name 'com*' -type l -delete 2>/dev/null || true

echo "== unit tests under Wine"
(cd "$WIN_BUILD_DIR" && ctest -j"$JOBS" --output-on-failure --timeout 300 </dev/null)

echo "== boot.exe against the Linux node"
WINE_BOOT_EXE=$ROOT/$WIN_BUILD_DIR/src/boot.exe \
  "$BUILD_DIR/tests/test_e2e" --gtest_filter='Wine*' --gtest_brief=1 </dev/null
