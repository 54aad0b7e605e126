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
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOT_WERROR=ON >/dev/null
cmake --build "$WIN_BUILD_DIR" -j"$JOBS"

echo "== Linux build ($BUILD_DIR)"
cmake -S . -B "$BUILD_DIR" -DBOOT_WERROR=ON >/dev/null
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
rm -f "$WINEPREFIX/node-ready"

# The serial device tests drive a COM port that Wine maps onto the node's pty.
com=COM9
"$BUILD_DIR/tools/bootnode/bootnode" --pty --link "$WINEPREFIX/dosdevices/${com,,}" \
  --ready-file "$WINEPREFIX/node-ready" --log /dev/null </dev/null >/dev/null 2>&1 &
node=$!
stop_all() { kill "$node" 2>/dev/null || true; stop_wine; }
trap stop_all EXIT
for _ in $(seq 100); do [ -s "$WINEPREFIX/node-ready" ] && break; sleep 0.1; done

echo "== unit tests under Wine"
# Once in a while (about one full run in ten here, never reproduced alone) Wine ends a test
# process at once without a word. A failed test is run once more and named; a test that
# fails again fails the stage.
if ! (cd "$WIN_BUILD_DIR" && BOOT_TEST_PTY_COM=${com#COM} ctest -j"$JOBS" \
  --output-on-failure --timeout 300 </dev/null); then
  cp "$WIN_BUILD_DIR/Testing/Temporary/LastTest.log" "$WIN_BUILD_DIR/first-run.log"
  echo "== failed under Wine, run once more (first run's log: $WIN_BUILD_DIR/first-run.log):"
  (cd "$WIN_BUILD_DIR" && BOOT_TEST_PTY_COM=${com#COM} ctest --rerun-failed -V \
    --timeout 300 </dev/null)
fi
kill "$node" 2>/dev/null || true
rm -f "$WINEPREFIX/dosdevices/${com,,}"

# The console's input queue exists only on a terminal: this one test runs under script(1),
# its standard input held open, and must have run rather than skipped.
echo "== console key queue on a terminal"
report=$ROOT/$WIN_BUILD_DIR/console-queue.xml
rm -f "$report"
sleep 10 | timeout 120 script -qec "$ROOT/scripts/wine_run.sh $ROOT/$WIN_BUILD_DIR/tests/test_link.exe \
  --gtest_filter=ConsoleDeath*KeyDown* --gtest_output=xml:Z:$report" /dev/null >/dev/null
grep -q 'tests="1" failures="0" disabled="0" skipped="0" errors="0"' "$report" || {
  echo "console key queue test did not pass:" >&2
  cat "$report" >&2
  exit 1
}
echo "passed"

echo "== boot.exe against the Linux node"
WINE_BOOT_EXE=$ROOT/$WIN_BUILD_DIR/src/boot.exe \
  WINE_STDIN_RELAY=$ROOT/$WIN_BUILD_DIR/tests/win32/pipe_stdin.exe \
  WINE_TAILORED_EXE=$ROOT/$WIN_BUILD_DIR/tests/win32/boot_tailored.exe \
  "$BUILD_DIR/tests/test_e2e" --gtest_filter='Wine*' --gtest_brief=1 </dev/null
