#!/usr/bin/env bash
# Fails when the desktop program carries anything of the test bridge: a
# dependency on cpp-httplib (as a shared library or compiled in), the page
# token header or the control API's path.
set -euo pipefail
program=$1
status=0
if readelf -d "$program" | grep -i 'NEEDED' | grep -qi 'httplib'; then
  echo "links cpp-httplib dynamically"; status=1
fi
if nm -C "$program" 2>/dev/null | grep -q 'httplib::'; then
  echo "contains cpp-httplib code"; status=1
fi
for text in x-shell-page-token /__test/; do
  if grep -aqF -- "$text" "$program"; then
    echo "contains \"$text\""; status=1
  fi
done
exit $status
