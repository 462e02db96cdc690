#!/usr/bin/env bash
# scripts/package.sh as a release manager runs it, with a key of this test's
# own (encrypted, its password on a file): the archive holds the programs
# and the package's files in ustar form, the signature holds under the
# key's public half and names the version, the desktop entry passes
# desktop-file-validate, the feed carries it for the given address, and a
# wrong password writes no signature.
# Usage: package-script.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pass phrase\npass phrase\n' | minisign -G -p "$work/key.pub" -s "$work/key.key" >/dev/null
printf 'pass phrase\n' >"$work/password"
url=https://updates.example/desktop-updates/zarn-shopdesk-0.1.1-linux-x86_64.tar
"$src/scripts/package.sh" "$tree" --no-build --key "$work/key.key" --password-file "$work/password" \
  --url "$url" --out "$work/out" >/dev/null
tar=$work/out/zarn-shopdesk-0.1.1-linux-x86_64.tar
fail() { echo "package-script: $*" >&2; exit 1; }

[[ $(head -c 263 "$tar" | tail -c 6 | tr '\0' '_') == ustar_ ]] || fail "not a ustar archive"
expected="VERSION
com.zarn.shopdesk.desktop
icons/
icons/128x128.png
icons/16x16.png
icons/24x24.png
icons/256x256.png
icons/32x32.png
icons/48x48.png
icons/64x64.png
official-native-host.json
use-notice.txt
zarn-shopdesk
zarn-shopdesk-install
zarn-temu-native-host"
[[ $(tar -tf "$tar" | sort) == "$expected" ]] || fail "contents: $(tar -tf "$tar" | sort | tr '\n' ' ')"
[[ $(tar -xOf "$tar" VERSION) == 0.1.1 ]] || fail "VERSION"
tar -tvf "$tar" zarn-shopdesk | grep -q '^-rwx' || fail "zarn-shopdesk not executable"
tar -xOf "$tar" com.zarn.shopdesk.desktop >"$work/com.zarn.shopdesk.desktop"
verdict=$(desktop-file-validate "$work/com.zarn.shopdesk.desktop" 2>&1) && [[ -z $verdict ]] ||
  fail "the desktop entry does not pass desktop-file-validate: $verdict"

minisign -V -q -p "$work/key.pub" -m "$tar" -x "$tar.minisig" || fail "the signature does not hold"
minisign -V -Q -p "$work/key.pub" -m "$tar" -x "$tar.minisig" | tr '\t' '\n' | grep -qx 'version:0.1.1' ||
  fail "the trusted comment names no version:0.1.1"
node -e '
  const feed = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const entry = feed.platforms["linux-x86_64"];
  const signature = require("fs").readFileSync(process.argv[2]);
  if (feed.version !== "0.1.1" || entry.url !== process.argv[3] ||
      !Buffer.from(entry.signature, "base64").equals(signature) || !/^\d{4}-\d\d-\d\dT/.test(feed.pub_date))
    process.exit(1);
' "$work/out/latest.json" "$tar.minisig" "$url" || fail "the feed does not carry the package"

printf 'wrong\n' >"$work/wrong"
if "$src/scripts/package.sh" "$tree" --no-build --key "$work/key.key" --password-file "$work/wrong" \
  --out "$work/again" >/dev/null 2>&1; then fail "a wrong password signed"; fi
[[ ! -e $work/again/zarn-shopdesk-0.1.1-linux-x86_64.tar.minisig ]] || fail "a signature with a wrong password"
echo "package-script: ok"
