#!/bin/sh
# Makes the control sounds built into the program: short GSM 06.10 WAVE files
# (format 49, mono, 8000 Hz) made by sox, written out as byte arrays in
# audio/tzq_kyv_builtin_sounds.cpp. Run from the project root after changing
# a sound; the output is committed.
set -eu

out=audio/tzq_kyv_builtin_sounds.cpp
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT


# over: one short 1000 Hz beep, 0.24 s (6 blocks)
sox -n -r 8000 -c 1 -e gsm-full-rate "$tmp/over.wav" synth 0.24 sine 1000 vol 0.5 fade 0.01 0.24 0.02
# wake: a rising two-tone chirp, 0.40 s (10 blocks)
sox -n -r 8000 -c 1 -e gsm-full-rate "$tmp/wake.wav" \
  synth 0.20 sine 660 vol 0.5 fade 0.01 0.20 0.01 : synth 0.20 sine 990 vol 0.5 fade 0.01 0.20 0.02
# error: three low buzzing pulses, 1.20 s (30 blocks)
sox -n -r 8000 -c 1 -e gsm-full-rate "$tmp/error.wav" \
  synth 0.30 square 400 vol 0.3 fade 0.01 0.30 0.02 : synth 0.10 sine 400 vol 0 : \
  synth 0.30 square 400 vol 0.3 fade 0.01 0.30 0.02 : synth 0.10 sine 400 vol 0 : \
  synth 0.30 square 300 vol 0.3 fade 0.01 0.30 0.05 : synth 0.10 sine 300 vol 0

emit() {
  name=$1
  file=$tmp/$2.wav
  size=$(wc -c <"$file")
  printf 'const std::uint8_t %s[%d] = {\n' "$name" "$size"
  od -An -v -tu1 "$file" | tr -s ' ' '\n' | grep -v '^$' |
    awk '{ printf "%s%s", (NR % 16 == 1 ? "    " : " "), $1 ","; if (NR % 16 == 0) printf "\n" } END { if (NR % 16) printf "\n" }'
  printf '};\n'
}

{
  echo '// Made by tools/make_builtin_sounds.sh; do not edit.'
  echo '#include "audio/tzq_kyv_builtin_sounds.h"'
  echo
  emit KyvBuiltinSoundOver over
  echo
  emit KyvBuiltinSoundWake wake
  echo
  emit KyvBuiltinSoundError error
} >"$out"
echo "wrote $out"
