#!/usr/bin/env bash
# Builds the Linux release package: a ustar archive whose top holds
# zarn-shopdesk, zarn-temu-native-host, the installer zarn-shopdesk-install,
# the host's registration file official-native-host.json, VERSION, the
# desktop entry, the use notice and icons/<N>x<N>.png (the program's drawing
# at the theme's sizes). Given a minisign secret key it also writes the
# signature (trusted comment "timestamp:… file:… version:<version>", the
# form the self-update demands) and, with --url, the update feed that
# serves the package from that address.
#
# Usage: scripts/package.sh [BUILD_DIR] [--key FILE [--password-file FILE | --password-fd N]]
#                           [--url URL] [--notes FILE] [--out DIR] [--no-build]
#   BUILD_DIR   a configured tree to build and package (default: build-release,
#               configured as a Release tree by scripts/build-release.sh)
#   --key       the minisign secret key; its password is read from the
#               terminal, or from --password-file / --password-fd (never from
#               the command line or the environment); an unencrypted key
#               asks for none
#   --url       where the package will be downloaded from (https, or
#               http://127.0.0.1[:port]); writes latest.json beside it
#   --notes     release notes for the feed (a UTF-8 text file)
#   --out       folder for the results (default: BUILD_DIR/package)
#   --no-build  package what the tree holds, without building it first
# On a fresh Debian 12 machine it first installs what the build needs
# (scripts/setup.sh --deps-only).
set -euo pipefail
cd "$(dirname "$0")/.."

tree=build-release key="" password_file="" password_fd="" url="" notes="" out="" build=1
tree_given=0
while (($#)); do
  case $1 in
    --key) key=$2; shift 2 ;;
    --password-file) password_file=$2; shift 2 ;;
    --password-fd) password_fd=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "package: unknown option $1" >&2; exit 2 ;;
    *) ((tree_given == 0)) || { echo "package: one build tree only" >&2; exit 2; }
       tree=$1; tree_given=1; shift ;;
  esac
done
fail() { echo "package: $*" >&2; exit 1; }
[[ -z $password_file || -z $password_fd ]] || fail "give --password-file or --password-fd, not both"
[[ -z $url || -n $key ]] || fail "--url needs --key: the feed carries the package's signature"
if [[ -n $url ]] && ! [[ $url =~ ^(https://[^/\"\\[:space:]]+|http://127\.0\.0\.1(:[0-9]+)?)/[^\"\\[:space:]]*$ ]]; then
  fail "--url must be an https address, or http://127.0.0.1[:port]/…"
fi
[[ -z $key || -f $key ]] || fail "no key file $key"
[[ -z $notes || -f $notes ]] || fail "no notes file $notes"

programs=(zarn-shopdesk zarn-temu-native-host zarn-shopdesk-install)
if ((build)); then
  scripts/setup.sh --deps-only
  if [[ -f $tree/CMakeCache.txt ]]; then
    cmake --build "$tree" --target "${programs[@]}" shopdesk-package-icons
  else
    scripts/build-release.sh "$tree"
  fi
fi
[[ -f $tree/CMakeCache.txt ]] || fail "$tree is not a configured build tree"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
official_id=$(cache ZARN_OFFICIAL_EXTENSION_ID)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no project version in $tree"
[[ $official_id =~ ^[a-p]{32}$ ]] || fail "no official extension id in $tree"
[[ $(cache CMAKE_BUILD_TYPE) != Debug ]] || echo "package: note: $tree is a Debug tree" >&2

out=${out:-$tree/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)
name=zarn-shopdesk-$version-linux-x86_64.tar
stage=$(mktemp -d "$out/.stage-XXXXXX")
trap 'rm -rf "$stage"' EXIT

[[ -f $tree/programs.txt ]] || fail "$tree lists no programs (programs.txt)"
for program in "${programs[@]}"; do
  path=$(grep -m1 "/$program\$" "$tree/programs.txt" || true)
  [[ -n $path && -x $path ]] || fail "$program is not built in $tree"
  # Symbols stay in the tree; the package carries the programs only.
  strip --strip-unneeded -o "$stage/$program" "$path"
  chmod 0755 "$stage/$program"
done
# The host's registration for the official extension: its own file name as
# the relative path, which the host resolves to itself wherever it lies.
printf '{"name":"com.zarn.shopdesk","description":"ShopDesk native host","path":"zarn-temu-native-host","type":"stdio","allowed_origins":["chrome-extension://%s/"]}\n' \
  "$official_id" >"$stage/official-native-host.json"
printf '%s\n' "$version" >"$stage/VERSION"
install -m 0644 packaging/linux/com.zarn.shopdesk.desktop packaging/linux/use-notice.txt "$stage/"
mkdir "$stage/icons"
for size in 16 24 32 48 64 128 256; do
  icon=$tree/package-icons/${size}x${size}.png
  [[ -f $icon ]] || fail "$icon is not rendered (target shopdesk-package-icons)"
  install -m 0644 "$icon" "$stage/icons/"
done

rm -f "$out/$name" "$out/$name.minisig"
(cd "$stage" && tar --format=ustar --owner=0 --group=0 --numeric-owner --sort=name --mtime=@0 \
  -cf "$out/$name" -- *)
echo "package: $out/$name ($(du -h --apparent-size "$out/$name" | cut -f1))"

[[ -n $key ]] || exit 0
comment="timestamp:$(date +%s)	file:$name	version:$version"
sign=(minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" -t "$comment" -c "ShopDesk $version")
if [[ -n $password_file ]]; then
  "${sign[@]}" <"$password_file" >/dev/null
elif [[ -n $password_fd ]]; then
  "${sign[@]}" <&"$password_fd" >/dev/null
else
  "${sign[@]}" >/dev/null
fi
echo "package: $out/$name.minisig"

[[ -n $url ]] || exit 0
signature=$(base64 -w0 "$out/$name.minisig")
notes_json=null
if [[ -n $notes ]]; then
  notes_json=$(node -e 'process.stdout.write(JSON.stringify(require("fs").readFileSync(process.argv[1], "utf8")))' "$notes")
fi
printf '{"version":"%s","notes":%s,"pub_date":"%s","platforms":{"linux-x86_64":{"url":"%s","signature":"%s"}}}\n' \
  "$version" "$notes_json" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$url" "$signature" >"$out/latest.json"
echo "package: $out/latest.json"
