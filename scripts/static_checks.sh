#!/usr/bin/env bash
# Static checks of the product code (src/ and tools/) over the compile commands of a
# configure-only build tree: clang-tidy with the repository's .clang-tidy, then cppcheck
# with .cppcheck-suppressions. Any finding fails the run.
#
#   scripts/static_checks.sh            both
#   scripts/static_checks.sh tidy       clang-tidy only
#   scripts/static_checks.sh cppcheck   cppcheck only
#   BUILD_DIR=build-x scripts/static_checks.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build-tidy}
what=${1:-all}
case $what in
  all | tidy | cppcheck) ;;
  *) echo "usage: $0 [all|tidy|cppcheck]" >&2; exit 2 ;;
esac

# Nothing is compiled: the checkers only need the compile commands.
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBOOT_TESTS=OFF -DBOOT_BENCH=OFF \
  >/dev/null
commands=$build/compile_commands.json

# Windows files are checked against the cross build's commands below, when it can be made.
mapfile -t sources < <(find "$root/src" "$root/tools" -name '*.cpp' ! -name '*_win32.cpp' | sort)
mapfile -t win_sources < <(find "$root/src" -name '*_win32.cpp' | sort)
echo "${#sources[@]} product sources, ${#win_sources[@]} Windows ones"

# The cross build's commands, for the Windows files; false without the cross compiler.
win_commands() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || return 1
  [ -f "$build-win/compile_commands.json" ] ||
    cmake -S . -B "$build-win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBOOT_TESTS=OFF -DBOOT_BENCH=OFF >/dev/null
}

status=0
if [ "$what" != cppcheck ]; then
  echo "-- clang-tidy $(clang-tidy --version | sed -n 's/.*version \([0-9.]*\).*/\1/p' | head -1)"
  # One file per process, as many at once as there are cores; warnings are errors
  # (.clang-tidy), so any finding makes its process, and so xargs, fail.
  if ! printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2); then
    echo "clang-tidy: findings above" >&2
    status=1
  else
    echo "clang-tidy: clean"
  fi
  # The Windows files, with mingw-w64's headers: clang takes the target from the compiler's
  # name in the cross build's commands but needs its C++ library headers named.
  cxx_dir=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ 2>/dev/null | head -1)
  if [ -n "$cxx_dir" ] && win_commands; then
    echo "-- clang-tidy, Windows files"
    if ! printf '%s\n' "${win_sources[@]}" |
      xargs -P "$(nproc)" -n 1 clang-tidy -p "$build-win" --quiet \
        --extra-arg=-isystem"$cxx_dir" --extra-arg=-isystem"$cxx_dir/x86_64-w64-mingw32" \
        --extra-arg=-isystem"$cxx_dir/backward" \
        2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2); then
      echo "clang-tidy (Windows files): findings above" >&2
      status=1
    else
      echo "clang-tidy (Windows files): clean"
    fi
  else
    echo "-- clang-tidy, Windows files: skipped (no mingw-w64 cross compiler)"
  fi
fi

if [ "$what" != tidy ]; then
  echo "-- cppcheck $(cppcheck --version | sed -n "s/^Cppcheck //p")"
  if ! cppcheck --project="$commands" --file-filter='src/*' --file-filter='tools/*' \
    --enable=warning,style,performance,portability --library=posix --std=c++20 \
    --inline-suppr --suppressions-list=.cppcheck-suppressions --error-exitcode=1 \
    -j "$(nproc)" --quiet --template='{file}:{line}: {severity} [{id}] {message}'; then
    echo "cppcheck: findings above" >&2
    status=1
  else
    echo "cppcheck: clean"
  fi
  if win_commands; then
    if ! cppcheck --project="$build-win/compile_commands.json" --file-filter='*_win32.cpp' \
      --enable=warning,style,performance,portability --library=windows --std=c++20 \
      --inline-suppr --suppressions-list=.cppcheck-suppressions --error-exitcode=1 \
      -j "$(nproc)" --quiet --template='{file}:{line}: {severity} [{id}] {message}'; then
      echo "cppcheck (Windows files): findings above" >&2
      status=1
    else
      echo "cppcheck (Windows files): clean"
    fi
  else
    echo "-- cppcheck, Windows files: skipped (no mingw-w64 cross compiler)"
  fi
fi
exit $status
