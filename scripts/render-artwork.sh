#!/usr/bin/env bash
# Renders the Orvelo emblem (artwork/orvelo.svg) into the files that the build
# carries: the panel logo frontend/"Orvelo Logo.png" (312 x 309) and the
# hicolor application icons packaging/icons/hicolor/<N>x<N>/apps/orvelo.png.
# Every output is 8-bit RGBA, not interlaced. Needs rsvg-convert (librsvg2-bin)
# and ImageMagick. Run it again after editing the SVG and commit the results.
set -euo pipefail
cd "$(dirname "$0")/.."

src=artwork/orvelo.svg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The panel logo at the drawing's own size.
rsvg-convert --width 312 --height 309 "$src" -o "$tmp/logo.png"
convert "$tmp/logo.png" -strip -interlace none PNG32:"frontend/Orvelo Logo.png"

# Square icons: the drawing scaled to fit and centred on a transparent square.
for n in 16 24 32 48 64 128 256; do
  dir=packaging/icons/hicolor/${n}x${n}/apps
  mkdir -p "$dir"
  rsvg-convert --width "$n" --height "$n" --keep-aspect-ratio "$src" -o "$tmp/icon.png"
  convert "$tmp/icon.png" -background none -gravity center -extent "${n}x${n}" \
    -strip -interlace none PNG32:"$dir/orvelo.png"
done

file "frontend/Orvelo Logo.png" packaging/icons/hicolor/*/apps/orvelo.png
