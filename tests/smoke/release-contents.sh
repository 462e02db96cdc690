#!/usr/bin/env bash
# The release check: fails when a program of a release tree carries anything
# of the test build. Each program listed in <tree>/programs.txt, and each
# unoptimised object of theirs listed in <tree>/unoptimised/objects.txt
# (what the optimiser would drop as dead is there too), must hold
#  - nothing of the test bridge: no dependency on cpp-httplib (as a shared
#    library or compiled in), not the page token header nor the control
#    API's path;
#  - no test seam: none of the names in the seam list, nor any other text
#    of the seams' naming (SHOPDESK_TEST_..., ZARN_...), which also catches
#    a seam that skipped the list.
# Usage: release-contents.sh SEAM_LIST TREE
set -euo pipefail
seam_list=$1 tree=$2
[[ -f $tree/programs.txt ]] || {
  echo "no release tree in $tree (scripts/build-release.sh makes one)"; exit 1
}
[[ -f $tree/unoptimised/objects.txt ]] || {
  echo "no unoptimised objects in $tree (scripts/build-release-unoptimised.sh makes them)"; exit 1
}
mapfile -t seams < <(grep -v '^#' "$seam_list" | awk 'NF { print $2 }')
((${#seams[@]})) || { echo "no names in $seam_list"; exit 1; }
declare -A listed
for text in "${seams[@]}"; do listed[$text]=1; done

texts=$(mktemp)
trap 'rm -f "$texts"' EXIT
status=0
root=$(cd "$tree" && pwd)
while read -r program; do
  [[ -n $program ]] || continue
  name=${program#"$root/"}
  [[ -f $program ]] || { echo "$name: missing ($program)"; status=1; continue; }
  if readelf -d "$program" | grep -i 'NEEDED' | grep -qi 'httplib'; then
    echo "$name: links cpp-httplib dynamically"; status=1
  fi
  if nm -C "$program" 2>/dev/null | grep -q 'httplib::'; then
    echo "$name: contains cpp-httplib code"; status=1
  fi
  # The program's texts, read once.
  strings -a -n 4 "$program" >"$texts"
  for text in x-shell-page-token /__test/ "${seams[@]}"; do
    if grep -qF -- "$text" "$texts"; then
      echo "$name: contains \"$text\""; status=1
    fi
  done
  while read -r text; do
    [[ -n ${listed[$text]:-} ]] && continue
    echo "$name: contains \"$text\", named like a test seam"; status=1
  done < <(grep -oE '(SHOPDESK_TEST|ZARN)_[A-Z0-9_]+' "$texts" | sort -u)
done < <(cat "$tree/programs.txt" "$tree/unoptimised/objects.txt")
exit $status
