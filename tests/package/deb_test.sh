#!/usr/bin/env bash
# The Debian package built from this build folder: what dpkg-deb says it
# declares and holds, and the program unpacked from it answering as the
# verifier.
set -euo pipefail
build="$1"
project="$(cd "$(dirname "$0")/../.." && pwd)"
deb="$("$project/scripts/build-package" "$build")"
fail() { echo "FAIL: $*" >&2; exit 1; }

info="$(dpkg-deb --info "$deb")"
depends="$(sed -n 's/^ Depends: //p' <<<"$info")"
# The libraries the binary links, found from the binary itself, and every
# run-time package the dependency script lists.
for needed in "libc6 (>=" "libzip4" "libsqlite3-0" "libicu72" "libwebkit2gtk-4.1-0" "libgtk-3-0" $("$project/scripts/install-deps" --runtime); do
  grep -qF "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
grep -q "^ Package: velloran$" <<<"$info" || fail "no package name"

contents="$(dpkg-deb --contents "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}')"
for path in ./usr/bin/velloran "./usr/bin/velloran-verify -> velloran" ./usr/lib/velloran/velloran-window.so \
  ./usr/share/velloran/shared-contracts/disclosure.schema.v1.json ./usr/share/velloran/web/dist/index.html \
  ./usr/share/velloran/models/signature.onnx \
  ./usr/share/applications/velloran.desktop "./usr/share/velloran/tesseract/tesseract -> /usr/bin/tesseract"; do
  grep -qxF "$path" <<<"$contents" || fail "the package does not hold $path"
done
grep -q "^./usr/share/velloran/tessdata -> /usr/share/tesseract-ocr/" <<<"$contents" || fail "no tessdata link"

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
grep -qx "MimeType=x-scheme-handler/velloran;" "$unpacked/usr/share/applications/velloran.desktop" ||
  fail "the desktop entry does not handle velloran:// links"
printf 'not a zip' >"$unpacked/x.zip"
set +e
"$unpacked/usr/bin/velloran-verify" "$unpacked/x.zip" >"$unpacked/out.txt"
status=$?
set -e
[ "$status" = 1 ] || fail "the unpacked verifier answered $status, not 1: $(cat "$unpacked/out.txt")"
grep -q "It cannot be read as a zip" "$unpacked/out.txt" || fail "unexpected report: $(cat "$unpacked/out.txt")"
echo "ok: $deb"
