#!/usr/bin/env bash
# What a stop keeps (bench/stop/stop_bench.cpp): the audio lost at a "stop" (median of RUNS
# recordings), the file's length at a maximum of 4 s, and exact zeros at the start of the
# file, on a private PulseAudio and a private PipeWire server, against parec with 10 ms of
# latency as the reference clock. Builds stop_bench and talvora-audio in BUILD_DIR (default
# build) from the working tree.
#
#   bench/stop-bench.sh [BUILD_DIR]                  this tree's recorder
#   BEFORE=/path/to/talvora-audio bench/stop-bench.sh   that recorder first, then this
#                                                     tree's, side by side
#   RUNS=10  SERVERS="pulse pipewire"
#
# The landed recorder to compare with, built apart from the working tree:
#   git archive COMMIT | tar -x -C /tmp/before && cmake -S /tmp/before -B /tmp/before/build \
#     && cmake --build /tmp/before/build -j2 --target talvora-audio
#   BEFORE=/tmp/before/build/talvora-audio bench/stop-bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j2 --target stop_bench talvora-audio >/dev/null
build=$(cd "$build" && pwd)
runs=${RUNS:-10}
# shellcheck disable=SC2086
servers=(${SERVERS:-pulse pipewire})
echo "load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors" >&2

run() {  # LABEL BINARY
  echo "## $1: $2" >&2
  TALVORA_AUDIO_UNDER_TEST=$2 "$build/bench/stop_bench" "$runs" "${servers[@]}" | tee /dev/stderr | grep '^|' |
    sed "s/^| /| $1 | /"
}

{
  echo "| recorder | server | lost at a stop, median of $runs (range) | file at a maximum of 4 s, median of 3 (range) | leading exact zeros, median (range) |"
  echo "|---|---|---|---|---|"
  [ -n "${BEFORE:-}" ] && run before "$BEFORE"
  run "after ($(git -C "$root" rev-parse --short HEAD))" "$build/talvora-audio"
} >"$build/stop-bench.md"
cat "$build/stop-bench.md"
