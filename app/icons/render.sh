#!/usr/bin/env bash
# Renders the bundle icons from icon.svg (run by hand when the picture changes;
# the results are committed). Needs rsvg-convert (librsvg2-bin), convert
# (imagemagick) and python3.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
png() { rsvg-convert -w "$1" -h "$1" icon.svg -o "$2"; }
png 32 32x32.png
png 128 128x128.png
png 256 128x128@2x.png
for s in 16 48 256 512; do png "$s" "$tmp/$s.png"; done
convert "$tmp/16.png" 32x32.png "$tmp/48.png" "$tmp/256.png" icon.ico
# icns: a header, then one PNG per entry type (ic07 128, ic08 256, ic09 512).
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = [(b'ic07', '128x128.png'), (b'ic08', '128x128@2x.png'), (b'ic09', f'{tmp}/512.png')]
body = b''
for kind, path in entries:
    data = open(path, 'rb').read()
    body += kind + struct.pack('>I', len(data) + 8) + data
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
