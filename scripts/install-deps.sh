#!/usr/bin/env bash
# Installs the Debian packages one job needs, and nothing for the others:
#
#   scripts/install-deps.sh [--list] SET...
#     runtime  what the built programs need to run (the libraries, the speech model)
#     build    runtime, plus the compiler and the libraries' development files
#     demo     build, plus what make demo plays through: a private PulseAudio server, sox,
#              the recorded speech
#     test     demo, plus everything make test runs: GoogleTest, Google Benchmark,
#              PipeWire, the tools the tests drive (flite speaks the dictation tests),
#              Python and Node.js for the examples
#     fuzz     build, plus clang and its libFuzzer runtime (scripts/ci-fuzz.sh)
#     all      every set (what CI installs; also what no SET means)
#   --list prints the packages of the sets, one a line, and installs nothing.
#
# Idempotent: when everything is already present it does nothing and touches no network;
# otherwise one apt-get update, then one apt-get install of what is missing.
set -euo pipefail

runtime=(
  libpulse0 libwebrtc-audio-processing1 libsndfile1 libsoxr0
  libpocketsphinx3 libsphinxbase3 pocketsphinx-en-us
)
build=(
  build-essential cmake pkg-config make
  nlohmann-json3-dev libpulse-dev libwebrtc-audio-processing-dev libsndfile1-dev
  libpocketsphinx-dev libsphinxbase-dev libsoxr-dev
)
demo=(
  pulseaudio pulseaudio-utils sox pocketsphinx-testdata
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon
  sndfile-programs pocketsphinx libsox-fmt-pulse libsox-fmt-mp3 opus-tools flite
  util-linux procps psmisc time faketime
  dpkg-dev groff-base man-db
  python3 nodejs
)
fuzz=(
  clang libclang-rt-14-dev
)

list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
if [ $# -eq 0 ]; then
  set -- all
fi

packages=()
for set in "$@"; do
  case $set in
    runtime) packages+=("${runtime[@]}") ;;
    build) packages+=("${runtime[@]}" "${build[@]}") ;;
    demo) packages+=("${runtime[@]}" "${build[@]}" "${demo[@]}") ;;
    test) packages+=("${runtime[@]}" "${build[@]}" "${demo[@]}" "${test[@]}") ;;
    fuzz) packages+=("${runtime[@]}" "${build[@]}" "${fuzz[@]}") ;;
    all) packages+=("${runtime[@]}" "${build[@]}" "${demo[@]}" "${test[@]}" "${fuzz[@]}") ;;
    *) echo "$0: unknown set '$set' (runtime, build, demo, test, fuzz or all)" >&2; exit 2 ;;
  esac
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

if [ $list -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
