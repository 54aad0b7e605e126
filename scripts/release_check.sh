#!/usr/bin/env bash
# A Release build of the whole tree with warnings as errors (the optimiser's warnings only
# show there), its unit tests, then what a user or packager gets from it: cmake --install
# into a staging folder, the manual pages rendered without a warning, and the Debian package.
# Last, the Windows programs as a Release cross build, warnings as errors.
#   BUILD_DIR  build folder (default build-release; the Windows one is BUILD_DIR-win)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}

echo "== Release build with warnings as errors ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOOT_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# The unit suites only: the end-to-end runs of the same code are the RelWithDebInfo build's.
echo "== unit tests"
for suite in app common link protocol tools; do
  exe=$build/tests/test_$suite
  [ -x "$exe" ] || continue
  "$exe" --gtest_brief=1
done

echo "== install into a staging folder"
stage=$(cd "$build" && pwd)/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
(cd "$stage" && find . -type f | sort)
want=(usr/bin/boot usr/bin/mkimage usr/bin/bootnode
  usr/share/man/man1/boot.1 usr/share/man/man1/mkimage.1 usr/share/man/man1/bootnode.1)
for f in "${want[@]}"; do
  [ -f "$stage/$f" ] || { echo "not installed: /$f" >&2; exit 1; }
done
"$stage/usr/bin/boot" -X | head -1 || true  # the title line, with the version

echo "== manual pages"
for page in boot mkimage bootnode; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$stage/usr/share/man/man1/$page.1" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page(1):" >&2
    echo "$warnings" >&2
    exit 1
  fi
  echo "$page(1): rendered without warnings"
done

echo "== Debian package"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/*.deb)
dpkg-deb --field "$deb" Package Version Architecture Depends
listing=$(dpkg-deb --contents "$deb")
for f in "${want[@]}"; do
  grep -q " \./$f\$" <<<"$listing" || { echo "$deb lacks /$f" >&2; exit 1; }
done
echo "$(basename "$deb"): ${#want[@]} files checked"

# Windows users run a Release build too; the cross build of the Windows stage is
# RelWithDebInfo, and the optimiser's warnings differ between the two.
echo "== Windows Release build with warnings as errors ($build-win)"
command -v x86_64-w64-mingw32-g++ >/dev/null || {
  echo "missing x86_64-w64-mingw32-g++: apt-get install g++-mingw-w64-x86-64" >&2
  exit 1
}
cmake -S . -B "$build-win" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBOOT_WERROR=ON -DBOOT_TESTS=OFF >/dev/null
cmake --build "$build-win" -j"$(nproc)" --target boot mkimage
ls "$build-win"/src/boot.exe "$build-win"/tools/bootnode/mkimage.exe
