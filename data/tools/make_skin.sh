#!/usr/bin/env bash
# Draws the shipped skin (Skin/Default), the dialog bitmaps of BMP/ and the client's own
# bitmaps 314, 315 and 316 (client/res) with ImageMagick, the Chinese labels in the CJK
# font. The results are committed, so the build needs neither the font nor this script.
# Run from the repository root: data/tools/make_skin.sh
set -euo pipefail

FONT=${FONT:-/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc}
BOLD=${BOLD:-/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc}
SKIN=data/Skin/Default
BMP=data/BMP
RES=client/res
mkdir -p "$SKIN/caption" "$BMP" "$RES"

# PNGs without time stamps, so a rerun gives the same bytes.
png() { convert "${@:1:$#-1}" -strip -define png:exclude-chunks=date,time "PNG32:${@: -1}"; }

# --- caption bar -------------------------------------------------------------------
H=56
png -size 4x$H gradient:'#7a2fb0'-'#3c1464' "$SKIN/caption/back.png"
png -size 5x$H gradient:'#4a1a78'-'#220a3a' "$SKIN/caption/left.png"
png -size 5x$H gradient:'#4a1a78'-'#220a3a' "$SKIN/caption/right.png"
png -size 4x2 xc:'#b07ad8' "$SKIN/caption/top.png"
png -size 150x40 xc:none -font "$BOLD" -pointsize 22 -fill white -gravity west \
    -annotate +4+0 'Ravo在线KTV' "$SKIN/caption/logo.png"

# A section button: text on a transparent ground; "over" and "active" on a light plate,
# "push" on a darker one.
section() {  # id label
  local id=$1 label=$2 w=64 h=30
  png -size ${w}x$h xc:none -font "$FONT" -pointsize 14 -fill '#f0e6fa' -gravity center \
      -annotate +0+0 "$label" "$SKIN/caption/b${id}_normal.png"
  png -size ${w}x$h xc:none -fill '#ffffff40' -draw "roundrectangle 0,0 $((w-1)),$((h-1)) 5,5" \
      -font "$FONT" -pointsize 14 -fill white -gravity center -annotate +0+0 "$label" "$SKIN/caption/b${id}_over.png"
  png -size ${w}x$h xc:none -fill '#00000050' -draw "roundrectangle 0,0 $((w-1)),$((h-1)) 5,5" \
      -font "$FONT" -pointsize 14 -fill white -gravity center -annotate +0+0 "$label" "$SKIN/caption/b${id}_push.png"
  png -size ${w}x$h xc:none -fill '#ffffff70' -draw "roundrectangle 0,0 $((w-1)),$((h-1)) 5,5" \
      -font "$FONT" -pointsize 14 -fill '#ffe070' -gravity center -annotate +0+0 "$label" "$SKIN/caption/b${id}_active.png"
}
section 1200 '大厅'
section 1201 '创建房间'
section 1202 '歌手'
section 1203 '房间'
section 1204 '购买道具'
section 1205 '充值'
section 1206 '客服'

# A window button: a glyph drawn with lines; the close button turns red under the mouse.
winbutton() {  # name width glyph-draw over-colour
  local name=$1 w=$2 glyph=$3 over=$4 h=20
  png -size ${w}x$h xc:none -stroke white -strokewidth 2 -fill none -draw "$glyph" "$SKIN/caption/${name}_normal.png"
  png -size ${w}x$h xc:"$over" -stroke white -strokewidth 2 -fill none -draw "$glyph" "$SKIN/caption/${name}_over.png"
  png -size ${w}x$h xc:'#00000060' -stroke white -strokewidth 2 -fill none -draw "$glyph" "$SKIN/caption/${name}_push.png"
  cp "$SKIN/caption/${name}_over.png" "$SKIN/caption/${name}_active.png"
}
winbutton min 27 'line 8,14 19,14' '#ffffff40'
winbutton max 27 'rectangle 8,5 19,15' '#ffffff40'
winbutton close 39 'line 14,5 25,15 line 25,5 14,15' '#d03030'
winbutton options 27 'line 8,6 19,6 line 8,10 19,10 line 8,14 19,14' '#ffffff40'

{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<skin>'
  echo '  <window width="1022" height="739" max="false"/>'
  echo "  <caption height=\"$H\" image=\"caption/back.png\" lefti=\"caption/left.png\" righti=\"caption/right.png\">"
  echo '    <logo x="12" y="8" width="150" height="40" image="caption/logo.png"/>'
  echo '    <space align="top" image="caption/top.png"/>'
  x=180
  for id in 1200 1201 1202 1203 1204 1205 1206; do
    echo "    <button id=\"$id\" align=\"left\" alignwidth=\"$x\" alignheight=\"0\" width=\"64\" height=\"30\">"
    for s in normal over push active; do echo "      <$s image=\"caption/b${id}_$s.png\"/>"; done
    echo '    </button>'
    x=$((x + 66))
  done
  button() {  # id name offset width
    echo "    <button id=\"$1\" align=\"topright\" alignwidth=\"$3\" alignheight=\"2\" width=\"$4\" height=\"20\">"
    for s in normal over push active; do echo "      <$s image=\"caption/$2_$s.png\"/>"; done
    echo '    </button>'
  }
  button 1300 options 97 27
  button 61472 min 70 27
  button 61488 max 43 27
  button 61536 close 4 39
  echo '    <edit id="1302" align="right" alignwidth="170" alignheight="0" width="147" height="24"/>'
  echo '  </caption>'
  echo '</skin>'
} > "$SKIN/Skin.xml"

# --- dialog bitmaps ----------------------------------------------------------------
# Two images side by side: the left half normal, the right half under the mouse.
halves() {  # file w h label normal-colour over-colour
  local f=$1 w=$2 h=$3 label=$4 a=$5 b=$6
  convert -size ${w}x$h xc:"$a" -font "$FONT" -pointsize 12 -fill white -gravity center -annotate +0+0 "$label" /tmp/tav_l.png
  convert -size ${w}x$h xc:"$b" -font "$FONT" -pointsize 12 -fill white -gravity center -annotate +0+0 "$label" /tmp/tav_r.png
  convert /tmp/tav_l.png /tmp/tav_r.png +append -type TrueColor "BMP3:$f"
  rm -f /tmp/tav_l.png /tmp/tav_r.png
}
glyphhalves() {  # file w h glyph normal-colour over-colour
  local f=$1 w=$2 h=$3 glyph=$4 a=$5 b=$6
  convert -size ${w}x$h xc:"$a" -stroke white -strokewidth 2 -draw "$glyph" /tmp/tav_l.png
  convert -size ${w}x$h xc:"$b" -stroke white -strokewidth 2 -draw "$glyph" /tmp/tav_r.png
  convert /tmp/tav_l.png /tmp/tav_r.png +append -type TrueColor "BMP3:$f"
  rm -f /tmp/tav_l.png /tmp/tav_r.png
}
convert -size 351x263 xc:'#f5f5f5' \
    -fill '#5a1f8a' -draw 'rectangle 0,0 350,59' -fill '#7a2fb0' -draw 'rectangle 0,0 350,17' \
    -font "$BOLD" -pointsize 20 -fill white -gravity northwest -annotate +14+24 'Ravo在线KTV' \
    -fill '#b9bab9' -draw 'rectangle 0,210 350,262' -type TrueColor "BMP3:$BMP/dlgback.bmp"
glyphhalves "$BMP/minbtn.bmp" 27 17 'line 9,11 18,11' '#7a2fb0' '#9a4fd0'
glyphhalves "$BMP/closebtn.bmp" 43 17 'line 17,4 26,13 line 26,4 17,13' '#7a2fb0' '#d03030'
halves "$BMP/loginbtn.bmp" 68 20 '登录' '#6a28a0' '#8a48c0'
halves "$BMP/guestbtn.bmp" 113 19 '游客登录' '#3d8a3d' '#56a856'
halves "$BMP/registerbtn.bmp" 56 18 '注册' '#2f6fb0' '#4f8fd0'
halves "$BMP/passwordbtn.bmp" 57 19 '忘记密码' '#2f6fb0' '#4f8fd0'
halves "$BMP/queryOK.bmp" 68 22 '确定' '#6a28a0' '#8a48c0'
halves "$BMP/queryCancel.bmp" 68 22 '取消' '#808080' '#a0a0a0'
convert -size 338x15 xc:'#d8d8d8' -type TrueColor "BMP3:$BMP/progress1.bmp"
convert -size 338x15 gradient:'#8fd08f'-'#3d8a3d' -type TrueColor "BMP3:$BMP/progress2.bmp"

# --- the client's own bitmaps ------------------------------------------------------
convert -size 474x173 xc:'#f5f5f5' -fill '#5a1f8a' -draw 'rectangle 0,0 473,27' \
    -font "$FONT" -pointsize 13 -fill white -gravity northwest -annotate +10+5 'TavMusic' \
    -fill '#d0d0d0' -draw 'line 0,104 473,104' -type TrueColor "BMP3:$RES/314.bmp"
searchbox() {  # file height hint
  convert -size 147x$2 xc:'#3c1464' -fill white -stroke '#9a6ac0' -draw "roundrectangle 0,0 146,$(($2-1)) 4,4" \
      -stroke none -font "$FONT" -pointsize 11 -fill '#a0a0a0' -gravity northwest -annotate +20+3 "$3" \
      -stroke '#5a1f8a' -strokewidth 2 -fill none -draw 'circle 134,9 134,13 line 137,12 141,16' \
      -type TrueColor "BMP3:$1"
}
searchbox "$RES/315.bmp" 24 '搜索歌曲、歌手'
searchbox "$RES/316.bmp" 23 ''

# --- options dialog ----------------------------------------------------------------
convert -size 500x300 xc:'#f5f5f5' -fill '#5a1f8a' -draw 'rectangle 0,0 499,29' \
    -font "$BOLD" -pointsize 15 -fill white -gravity northwest -annotate +14+5 '设置' \
    -fill '#ebe4f2' -draw 'rectangle 20,45 137,240' -fill white -stroke '#d0d0d0' -draw 'rectangle 140,33 391,184' \
    -type TrueColor "BMP3:$RES/318.bmp"
halves "$BMP/optionOK.bmp" 57 27 '确定' '#6a28a0' '#8a48c0'
halves "$BMP/optionCancel.bmp" 57 27 '取消' '#808080' '#a0a0a0'
glyphhalves "$BMP/setclosebtn.bmp" 18 17 'line 5,4 13,12 line 13,4 5,12' '#5a1f8a' '#d03030'
halves "$BMP/setingbtn.bmp" 115 30 '设置' '#7a2fb0' '#9a4fd0'

# --- system check ------------------------------------------------------------------
convert -size 480x339 xc:'#f7f7f7' -fill '#5a1f8a' -draw 'rectangle 0,0 479,40' \
    -fill '#e5e5e5' -draw 'rectangle 0,290 479,338' -fill white -stroke '#d8d8d8' -draw 'rectangle 6,100 470,210' \
    -type TrueColor "BMP3:$RES/320.bmp"
halves "$BMP/SysPClose.bmp" 54 22 '关闭' '#6a28a0' '#8a48c0'
icon() {  # file colour glyph
  convert -size 16x13 xc:'#f7f7f7' -fill "$2" -stroke none -draw 'circle 8,6 8,1' \
      -stroke white -strokewidth 1.5 -fill none -draw "$3" -type TrueColor "BMP3:$1"
}
icon "$BMP/testw.bmp" '#b0b0b0' 'point 8,6'
icon "$BMP/testq.bmp" '#3d8a3d' 'line 5,6 7,9 line 7,9 11,4'
icon "$BMP/testc.bmp" '#3d8a3d' 'line 5,6 7,9 line 7,9 11,4'
icon "$BMP/testf.bmp" '#d03030' 'line 5,3 11,9 line 11,3 5,9'
# "testing" is an animated GIF under a .bmp name: the picture control reads it by content.
frames=()
for a in 0 90 180 270; do
  convert -size 16x13 xc:'#f7f7f7' -fill '#e0a020' -draw 'circle 8,6 8,1' -stroke white -strokewidth 2 \
      -draw "line 8,6 $(python3 -c "import math;print(round(8+4*math.cos(math.radians($a))))"),$(python3 -c "import math;print(round(6+4*math.sin(math.radians($a))))")" \
      "/tmp/tav_testing_$a.gif"
  frames+=("/tmp/tav_testing_$a.gif")
done
convert -delay 15 -loop 0 "${frames[@]}" "GIF:$BMP/testing.bmp"
rm -f "${frames[@]}"
echo "skin drawn"
