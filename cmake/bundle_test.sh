#!/bin/sh
# Installs the build into a temporary folder as a user would, checks the
# bundle's layout and version, runs the installed program, and makes a release
# of it.   bundle_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -eu
cmake="$1" build="$2" src="$3"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/velmora-bundle-test-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$tmp/My Apps" >/dev/null
app="$tmp/My Apps/Velmora.app"
for p in velmora tsy-domains velmora-attach; do
  [ -x "$app/Contents/MacOS/$p" ] || fail "Contents/MacOS/$p is missing"
done
version="$(sed -n '/<key>CFBundleShortVersionString<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' "$app/Contents/Info.plist")"
[ -n "$version" ] || fail "Info.plist has no CFBundleShortVersionString"
said="$("$app/Contents/MacOS/velmora" version)"
[ "$said" = "velmora $version" ] || fail "the installed program says \"$said\", Info.plist \"$version\""
extra="$(find "$app" -mindepth 1 | sed "s|^$app/||" | grep -v -e '^Contents$' -e '^Contents/Info.plist$' \
  -e '^Contents/MacOS' -e '^Contents/PlugIns$' -e '^Contents/PlugIns/VelmoraProvider.appex' || true)"
[ -z "$extra" ] || fail "unexpected files in the bundle: $extra"

out="$("$src/scripts/release" -bundle "$app" -out "$tmp/dist" -url "http://127.0.0.1:9/download")"
archive="$(echo "$out" | head -n 1)"
tops="$(tar -tzf "$archive" | cut -d/ -f1 | sort -u)"
[ "$tops" = "Velmora.app" ] || fail "the archive holds $tops"
grep -q "\"version\": \"$version\"" "$tmp/dist/latest.json" || fail "latest.json: $(cat "$tmp/dist/latest.json")"
echo "bundle: installed $version and released $(basename "$archive")"
