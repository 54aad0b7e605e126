#!/usr/bin/env bash
# Static checks of the product code (src/ and tools/): the direction of the includes between
# the folders of src/ (scripts/include_layers.sh), then, over the compile commands of a
# configure-only build tree, clang-tidy with the repository's .clang-tidy and cppcheck with
# .cppcheck-suppressions. Any finding fails the run.
#
#   scripts/static_checks.sh            all three
#   scripts/static_checks.sh layers     the include direction only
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
  layers) exec scripts/include_layers.sh ;;
  *) echo "usage: $0 [all|layers|tidy|cppcheck]" >&2; exit 2 ;;
esac

# Nothing is compiled: the checkers only need the compile commands.
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBOOT_TESTS=OFF -DBOOT_BENCH=OFF \
  -DBOOT_WERROR=ON >/dev/null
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
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBOOT_TESTS=OFF -DBOOT_BENCH=OFF -DBOOT_WERROR=ON >/dev/null
}

status=0
# check LABEL CMD...: runs one checker and tells whether it found anything.
check() {
  local label=$1; shift
  if "$@"; then
    echo "$label: clean"
  else
    echo "$label: findings above" >&2
    status=1
  fi
}

# tidy DB [clang-tidy options] < files: one file per process, as many at once as there are
# cores; warnings are errors (.clang-tidy), so any finding makes its process, and xargs, fail.
tidy() {
  local db=$1; shift
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$db" --quiet "$@" \
    2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
}

# cppcheck_db DB LIBRARY FILTER...: the files of the commands in DB that match a filter.
cppcheck_db() {
  local db=$1 library=$2; shift 2
  cppcheck --project="$db" "${@/#/--file-filter=}" \
    --enable=warning,style,performance,portability --library="$library" --std=c++20 \
    --inline-suppr --suppressions-list=.cppcheck-suppressions --error-exitcode=1 \
    -j "$(nproc)" --quiet --template='{file}:{line}: {severity} [{id}] {message}'
}

if [ "$what" = all ]; then
  check "include layers" scripts/include_layers.sh
fi

if [ "$what" != cppcheck ]; then
  echo "-- clang-tidy $(clang-tidy --version | sed -n 's/.*version \([0-9.]*\).*/\1/p' | head -1)"
  check clang-tidy tidy "$build" < <(printf '%s\n' "${sources[@]}")
  # The Windows files, with mingw-w64's headers: clang takes the target from the compiler's
  # name in the cross build's commands but needs its C++ library headers named.
  cxx_dir=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ 2>/dev/null | head -1)
  if [ -n "$cxx_dir" ] && win_commands; then
    echo "-- clang-tidy, Windows files"
    check "clang-tidy (Windows files)" tidy "$build-win" \
      --extra-arg=-isystem"$cxx_dir" --extra-arg=-isystem"$cxx_dir/x86_64-w64-mingw32" \
      --extra-arg=-isystem"$cxx_dir/backward" < <(printf '%s\n' "${win_sources[@]}")
  else
    echo "-- clang-tidy, Windows files: skipped (no mingw-w64 cross compiler)"
  fi
fi

if [ "$what" != tidy ]; then
  echo "-- cppcheck $(cppcheck --version | sed -n "s/^Cppcheck //p")"
  check cppcheck cppcheck_db "$commands" posix 'src/*' 'tools/*'
  if win_commands; then
    check "cppcheck (Windows files)" cppcheck_db "$build-win/compile_commands.json" windows \
      '*_win32.cpp'
  else
    echo "-- cppcheck, Windows files: skipped (no mingw-w64 cross compiler)"
  fi
fi
exit $status
