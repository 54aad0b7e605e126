#!/usr/bin/env bash
# scripts/include_layers.sh against copies of src/ with one include planted each: the real
# tree passes, a downward include passes, and every wrong one fails naming its file and line.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect WANT_STATUS WANT_TEXT FILE LINE: plants LINE at the top of FILE (below src/) in a
# fresh copy and runs the check on it.
expect() {
  local want=$1 text=$2 file=$3 line=$4
  rm -rf "$work/src" && cp -r "$root/src" "$work/src"
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$work/src/$file")"
    { echo "$line"; cat "$work/src/$file" 2>/dev/null; } >"$work/src/$file.new"
    mv "$work/src/$file.new" "$work/src/$file"
  fi
  local out status
  out=$(SRC_DIR="$work/src" "$root/scripts/include_layers.sh" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: '$line' in ${file:-(nothing)}: status $status, want $want and '$text' in:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

expect 0 "every include runs" "" ""
expect 0 "every include runs" link/link_io.cpp '#include "common/options.h"'
expect 0 "every include runs" app/run.cpp '#include "link/link.h"'
expect 1 "link/link_io.cpp:1: link includes app, which sits above it" \
  link/link_io.cpp '#include "app/options.h"'
expect 1 "protocol/txn.h:1: protocol includes app" protocol/txn.h '  #  include "app/run.h"'
expect 1 "common/number.cpp:1: common includes link" common/number.cpp '#include "link/link.h"'
expect 1 "link/net.h:1: link includes a path that climbs out" link/net.h '#include "../app/run.h"'
expect 1 "extra/x.cpp:1: extra includes extra, outside the layers" extra/x.cpp '#include "x.h"'
exit $((failures > 0))
