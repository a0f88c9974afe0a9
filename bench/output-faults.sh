#!/usr/bin/env bash
# Whether a parent that stops reading, or a file-size limit, costs the recording audio:
# talvora-audio on a private PulseAudio and PipeWire server in turn (a microphone on the
# real-time clock, sounding throughout), through bench/output_faults.py, which says what
# each case does and reports.
#
#   bench/output-faults.sh [RECORDER...]     each RECORDER (default build/talvora-audio)
#                                            is measured on both servers in turn
#   OUTPUT_FAULTS_STALL=120 OUTPUT_FAULTS_PIPE=65536 bench/output-faults.sh
#                                            the full-size pipe, stalled two minutes
#                                            (default: one page, 15 s)
#   OUTPUT_FAULTS_SERVERS="pulse"            one server only
#   OUTPUT_FAULTS_FRONT_END=path             the talvora-record that runs each RECORDER
#                                            suspended (default build/talvora-record;
#                                            empty: that case is skipped)
#
# To compare with an older build, build it elsewhere and pass both, e.g.
#   git archive 3ae4eb3 | tar -x -C /tmp/old && cmake -S /tmp/old -B /tmp/old/build &&
#   cmake --build /tmp/old/build --target talvora-audio &&
#   bench/output-faults.sh /tmp/old/build/talvora-audio build/talvora-audio
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
recorders=()
for recorder in "${@:-$root/build/talvora-audio}"; do
  [ -x "$recorder" ] || { echo "No recorder at $recorder" >&2; exit 2; }
  recorders+=("$(readlink -f "$recorder")")
done
stall=${OUTPUT_FAULTS_STALL:-15}
pipe=${OUTPUT_FAULTS_PIPE:-4096}
front_end=${OUTPUT_FAULTS_FRONT_END-$root/build/talvora-record}
[ -z "$front_end" ] || [ -x "$front_end" ] || { echo "No talvora-record at $front_end" >&2; exit 2; }
out=$(mktemp -d /tmp/talvora-output-faults.XXXXXX)
source "$root/scripts/sound-server.sh"
keep_alive=""
cleanup() {
  # Under errexit a failing wait here would end the script with the server still up.
  if [ -n "$keep_alive" ]; then kill "$keep_alive" 2>/dev/null; wait "$keep_alive" 2>/dev/null || true; fi
  sound_server_stop
  rm -rf "$out"
}
trap cleanup EXIT

for kind in ${OUTPUT_FAULTS_SERVERS:-pulse pipewire}; do
  sound_server_start "$kind" 48000 1
  # A tone into the microphone's sink all along, so the source never idles.
  (while :; do sox -n -r 48000 -c 1 -t wav - synth 30 sine 440 vol 0.3 2>/dev/null |
    paplay --device=voice 2>/dev/null || exit 0; done) &
  keep_alive=$!
  sleep 0.5
  for recorder in "${recorders[@]}"; do
    echo "== $kind: $recorder"
    rm -rf "${out:?}"/*
    python3 "$here/output_faults.py" "$recorder" "$out" "$stall" "$pipe" ${front_end:+"$front_end"}
  done
  kill "$keep_alive" 2>/dev/null; wait "$keep_alive" 2>/dev/null || true
  keep_alive=""
  sound_server_stop
done
