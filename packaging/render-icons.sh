#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from its SVG into the hicolor
# tree beside it. The PNGs are committed: run this after changing the SVG.
# Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/icons/hicolor"
svg=scalable/apps/cn.pellora.Pellora.svg
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" "$svg" -o "${size}x${size}/apps/cn.pellora.Pellora.png"
done
