#!/usr/bin/env bash
# Pitch accuracy in cents of the engine's detector on sox-made tones from 100 to 700 Hz, side by
# side with aubio's yin (aubiopitch, Debian aubio-tools) when it is installed.
#   bench/pitch_accuracy.sh [build folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
tool="$build/bench/pitch_accuracy"
[ -x "$tool" ] || { echo "build $tool first" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

have_aubio=0
command -v aubiopitch >/dev/null 2>&1 && have_aubio=1

printf "%6s  %10s %8s %8s  %10s %8s\n" "tone" "ours Hz" "cents" "note" "yin Hz" "cents"
for hz in 100 150 200 250 300 350 400 450 500 550 600 650 700; do
  wav="$dir/tone$hz.wav"
  sox -q -n -r 44100 -c 2 -b 16 "$wav" synth 2 sine "$hz" gain -6
  read -r _ ours note < <("$tool" "$wav")
  yin="n/a"
  if [ "$have_aubio" = 1 ]; then
    # Median of the voiced frames.
    yin=$(aubiopitch -p yin -i "$wav" | awk '$2 > 0 { print $2 }' | sort -g |
          awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }')
  fi
  awk -v hz="$hz" -v ours="$ours" -v note="$note" -v yin="$yin" 'BEGIN {
    c1 = ours > 0 ? sprintf("%+.1f", 1200 * log(ours / hz) / log(2)) : "none"
    c2 = (yin != "n/a" && yin > 0) ? sprintf("%+.1f", 1200 * log(yin / hz) / log(2)) : "n/a"
    printf "%6d  %10.3f %8s %8.2f  %10s %8s\n", hz, ours, c1, note, yin, c2
  }'
done
