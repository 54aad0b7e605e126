#!/usr/bin/env bash
# The includes between the folders of src/, and whether they all run downwards:
# app -> protocol -> link -> common. A folder may include its own headers and those of any
# folder below it, never one above; a path that climbs out ("../") is refused too.
#
#   scripts/include_layers.sh          the graph, then the verdict (fails on a wrong include)
#   scripts/include_layers.sh graph    the graph only
#   SRC_DIR=dir scripts/include_layers.sh   another tree laid out the same way
set -euo pipefail
cd "$(dirname "$0")/.."
src=${SRC_DIR:-src}
order="app protocol link common"

# One line per quoted include in a folder of src: "from to file:line"; a header named
# without a folder is the including file's own folder's.
edges=$(find "$src" -mindepth 2 \( -name '*.cpp' -o -name '*.h' \) | sort |
  xargs awk -v src="$src" '
    match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
      name = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", name); sub(/"$/, "", name)
      rel = substr(FILENAME, length(src) + 2); from = substr(rel, 1, index(rel, "/") - 1)
      to = index(name, "/") ? substr(name, 1, index(name, "/") - 1) : from
      if (name ~ /(^|\/)\.\.(\/|$)/) to = ".."
      print from, to, FILENAME ":" FNR
    }')

echo "-- includes between the folders of $src (from -> to: count)"
awk 'NF { n[$1 " -> " $2]++ } END { for (e in n) print "  " e ": " n[e] }' <<<"$edges" | sort
[ "${1:-}" = graph ] && exit 0

bad=$(awk -v order="$order" '
  BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
  NF {
    if ($2 == "..") print $3 ": " $1 " includes a path that climbs out of its folder"
    else if (!($1 in rank) || !($2 in rank))
      print $3 ": " $1 " includes " $2 ", outside the layers " order
    else if (rank[$2] < rank[$1]) print $3 ": " $1 " includes " $2 ", which sits above it"
  }' <<<"$edges")
if [ -n "$bad" ]; then
  echo "$bad" >&2
  echo "include layers: includes against the order ${order// / -> } above" >&2
  exit 1
fi
echo "include layers: every include runs ${order// / -> }"
