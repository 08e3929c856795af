#!/usr/bin/env bash
# Draws the touchpad page's home-screen icons (web/icon-*.png) with ImageMagick, the same picture as
# web/icon.svg: a dark tile with a pad, a finger on it and two buttons. Run again after changing it.
set -euo pipefail
cd "$(dirname "$0")/../web"

# The picture on a 512 grid; `inset` shrinks it towards the centre (maskable icons keep a safe zone).
draw() {
  local out=$1 size=$2 corner=$3 inset=$4
  local s=4                       # drawn at 4x, then scaled down for smooth edges
  local k
  k=$(awk -v i="$inset" -v s="$s" 'BEGIN { printf "%.4f", (1 - 2 * i) * s }')
  local o
  o=$(awk -v i="$inset" -v s="$s" 'BEGIN { printf "%.2f", i * 512 * s }')
  p() { awk -v v="$1" -v k="$k" -v o="$o" 'BEGIN { printf "%.1f", v * k + o }'; }
  l() { awk -v v="$1" -v k="$k" 'BEGIN { printf "%.1f", v * k }'; }
  convert -size $((512 * s))x$((512 * s)) xc:none \
    -fill '#0d1014' -draw "roundrectangle 0,0 $((512 * s - 1)),$((512 * s - 1)) $((corner * s + 1)),$((corner * s + 1))" \
    -fill '#161b22' -stroke '#4da3ff' -strokewidth "$(l 18)" \
      -draw "roundrectangle $(p 96),$(p 84) $(p 416),$(p 320) $(l 36),$(l 36)" \
    -stroke none -fill '#4da3ff' -draw "roundrectangle $(p 96),$(p 344) $(p 244),$(p 428) $(l 28),$(l 28)" \
    -fill '#1f2730' -stroke '#4da3ff' -strokewidth "$(l 12)" \
      -draw "roundrectangle $(p 274),$(p 350) $(p 410),$(p 422) $(l 24),$(l 24)" \
    -fill none -stroke '#59626b' -strokewidth "$(l 10)" -draw "circle $(p 290),$(p 180) $(p 348),$(p 180)" \
    -stroke none -fill '#e6edf3' -draw "circle $(p 290),$(p 180) $(p 324),$(p 180)" \
    -resize "${size}x${size}" -strip "PNG32:$out"
}

draw icon-180.png 180 112 0
draw icon-192.png 192 112 0
draw icon-512.png 512 112 0
draw icon-maskable-512.png 512 0 0.14
