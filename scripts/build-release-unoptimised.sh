#!/usr/bin/env bash
# Compiles again, without optimisation, the objects of a release tree
# (scripts/build-release.sh, built first) that can hold code of the test
# build: those whose sources or headers of ours name the test settings
# (`test_seams`, the `seam::` names), under which alone test code is
# written. The release check reads their texts beside the programs', so
# test code that only the optimiser drops as dead fails it too. Each object is compiled
# with the tree's own command for it but at -O0 (without debug information
# and without fortified calls, which need optimisation), into
# <tree>/unoptimised/, listed in <tree>/unoptimised/objects.txt; only what
# changed is compiled again.
# Usage: scripts/build-release-unoptimised.sh [TREE]   (default: build-release)
#   CMAKE_BUILD_PARALLEL_LEVEL   compile jobs (default: ninja's own)
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build-release}
dir=unoptimised
[[ -f $tree/programs.txt ]] || { echo "no release tree in $tree (scripts/build-release.sh makes one)"; exit 1; }

# Each object with the files of ours it was compiled from (the tree's
# record of every compile's inputs), then the objects among them that read a
# file naming the test settings. The generated settings header, which
# defines them, does not count: most objects read it.
deps=$(ninja -C "$tree" -t deps | awk '
  /^[^ \t]/ { object = $1; sub(/:$/, "", object); next }
  $1 !~ /^\/usr\// && $1 !~ /(^|\/)generated\/shopdesk\/build_settings\.hpp$/ { print object "\t" $1 }')
naming=$(cut -f2 <<<"$deps" | sort -u | (cd "$tree" && xargs grep -slE 'test_seams|seam::' --) || true)
mapfile -t objects < <(awk -F '\t' 'NR == FNR { naming[$0] = 1; next } $2 in naming { print $1 }' \
  <(printf '%s\n' "$naming") <(printf '%s\n' "$deps") | sort -u)
((${#objects[@]})) || { echo "no object of $tree reads a file that names the test settings"; exit 1; }

mkdir -p "$tree/$dir"
rules=$tree/$dir/build.ninja
{
  echo "builddir = $dir"
  echo "rule compile"
  echo "  command = \$command"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = Unoptimised \$out"
  for object in "${objects[@]}"; do
    command=$(ninja -C "$tree" -t commands -s "$object")
    written=" -MT $object -MF $object.d -o $object "
    [[ $command == *"$written"* ]] || { echo "unexpected compile command for $object: $command" >&2; exit 1; }
    source=${command##* -c }
    command="${command/"$written"/" -MT $dir/$object -MF $dir/$object.d -o $dir/$object "} -O0 -g0 -U_FORTIFY_SOURCE"
    echo "build $dir/$object: compile $source"
    echo "  command = ${command//\$/\$\$}"
  done
} >"$rules.new"
mv "$rules.new" "$rules"
ninja -C "$tree" -f "$dir/build.ninja" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"}
root=$(cd "$tree" && pwd)
for object in "${objects[@]}"; do echo "$root/$dir/$object"; done >"$tree/$dir/objects.txt"
