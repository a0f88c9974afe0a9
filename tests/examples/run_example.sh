#!/usr/bin/env bash
# run_example.sh SOURCE_DIR TALVORA_AUDIO COMMAND... [-- COMMAND...]
# Runs integration examples (COMMAND OUTPUT 3, finding the recorder through TALVORA_AUDIO
# as the examples document) for 3 s while the microphone reads a sentence, and checks
# that each reported a finished recording whose file holds that audio. Several commands,
# separated by --, record side by side from the one microphone.
set -euo pipefail
source_dir=$1
export TALVORA_AUDIO=$2
shift 2
source "$source_dir/scripts/sound-server.sh"
work=$(mktemp -d)
trap 'sound_server_stop; rm -rf "$work"' EXIT

commands=()
current=()
for word in "$@"; do
  if [ "$word" = -- ]; then
    commands+=("$(printf '%q ' "${current[@]}")")
    current=()
  else
    current+=("$word")
  fi
done
commands+=("$(printf '%q ' "${current[@]}")")

sound_server_start "${SOUND_SERVER:-pulse}" 48000 1
speech=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav
sox "$speech" -r 48000 "$work/speech.wav"
(sleep 0.3; paplay --device=voice "$work/speech.wav") &
player=$!

runs=()
for i in "${!commands[@]}"; do
  eval "${commands[$i]}" "$work/note-$i.wav" 3 >"$work/out-$i" &
  runs+=($!)
done
status=0
for run in "${runs[@]}"; do wait "$run" || status=$?; done
wait "$player"

fail() { echo "FAILED: $*"; exit 1; }
for i in "${!commands[@]}"; do
  echo "--- ${commands[$i]}"
  cat "$work/out-$i"
  out=$work/out-$i note=$work/note-$i.wav
  grep -qE '^Recorded (2\.[5-9]|3\.[0-9]) s to ' "$out" || fail "no finished recording of about 3 s"
  grep -q '^Transcript: ' "$out" || fail "no transcript line"
  [ "$(grep -c ' level ' "$out")" -ge 20 ] || fail "fewer than 20 meter readings"
  # A null sink's monitor on a loaded machine delivers less than real time (the server's
  # own clients lose the same share), so the length is checked loosely here; exact frame
  # counts are the device tests' business, with a paced pipe source.
  seconds=$(soxi -D "$note" 2>/dev/null)
  awk -v s="$seconds" 'BEGIN { exit !(s > 0.5 && s < 3.5) }' || fail "the file holds $seconds s"
  peak=$(sox "$note" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')
  awk -v p="$peak" 'BEGIN { exit !(p > 0.05) }' || fail "the file is silent (peak $peak)"
done
[ "$status" -eq 0 ] || fail "an example exited with status $status"
echo "${#commands[@]} passed, 0 failed"
