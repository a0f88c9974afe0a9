#!/bin/sh
# check_package.sh BUILD_DIR: builds the Debian packages into a scratch folder and checks
# what apt would install: talvora-audio with the programs, stripped, its manual pages and
# a description naming every container, and no macOS files; libtalvora-client-dev with
# the headers, the libraries, the CMake package and the pkg-config file; both with the
# licence in machine-readable form and a changelog.
set -u
build=$1
scratch=$(mktemp -d /tmp/talvora-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
runtime=$(ls "$scratch"/out/talvora-audio_*.deb 2>/dev/null)
dev=$(ls "$scratch"/out/libtalvora-client-dev_*.deb 2>/dev/null)
[ -f "$runtime" ] && [ -f "$dev" ] || fail "not the two packages: $(ls "$scratch/out")"

for package in talvora-audio libtalvora-client-dev; do
  deb=$(ls "$scratch"/out/"$package"_*.deb)
  dpkg-deb -x "$deb" "$scratch/$package" || fail "$deb does not unpack"
  doc=$scratch/$package/usr/share/doc/$package
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$doc/copyright" ||
    fail "$package: no machine-readable copyright file"
  grep -q '^License: Expat$' "$doc/copyright" || fail "$package: the copyright file does not name the MIT (Expat) licence"
  zcat "$doc/changelog.gz" | head -n 1 | grep -q "^talvora-audio ($(dpkg-deb -f "$deb" Version))" ||
    fail "$package: no changelog for this version"
done

description=$(dpkg-deb -f "$runtime" Description)
for word in WAV CAF AIFF W64 RF64 32-bit FLAC 24-bit "Ogg Opus" MP3 "level 5" "40 kbit/s" "64 kbit/s"; do
  case $description in *"$word"*) ;; *) fail "the description does not mention $word: $description" ;; esac
done
root=$scratch/talvora-audio/usr
[ -e "$root/share/talvora-audio" ] && fail "the package installs share/talvora-audio (macOS files)"
for file in share/man/man1/talvora-audio.1.gz share/man/man1/talvora-record.1.gz; do
  [ -f "$root/$file" ] || fail "talvora-audio lacks $file"
done
for program in talvora-audio talvora-record; do
  [ -x "$root/bin/$program" ] || fail "talvora-audio lacks bin/$program"
  readelf -S -W "$root/bin/$program" | grep -qE ' \.(symtab|debug_info) ' && fail "bin/$program is not stripped"
done
dpkg-deb -f "$runtime" Depends | grep -q pocketsphinx-en-us || fail "talvora-audio does not depend on the speech model"

root=$scratch/libtalvora-client-dev/usr
for file in include/talvora/client/recording.h include/talvora/protocol/event_line.h; do
  [ -f "$root/$file" ] || fail "libtalvora-client-dev lacks $file"
done
for name in libtalvora-client.a libtalvora-protocol.a talvoraConfig.cmake talvora-client.pc; do
  [ -n "$(find "$root" -name "$name")" ] || fail "libtalvora-client-dev lacks $name"
done
grep -qx 'prefix=/usr' "$(find "$root" -name talvora-client.pc)" || fail "talvora-client.pc is not for /usr"
exit 0
