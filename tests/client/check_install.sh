#!/bin/sh
# check_install.sh BUILD_DIR LIBDIR CXX STRIPPED: installs the build into a scratch
# prefix, as a plain cmake --install, and checks what a user gets there: the two
# programs, stripped unless STRIPPED is OFF (a sanitizer build's);
# the manual pages man finds; the licence; no macOS files; the client library whose
# headers compile with nothing but what was installed (and never the JSON library the
# protocol hides); and a talvora-record that finds the talvora-audio installed next to it.
set -u
build=$1
libdir=$2
cxx=$3
stripped=$4
scratch=$(mktemp -d /tmp/talvora-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/usr" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "cmake --install"; }
for file in bin/talvora-audio bin/talvora-record share/man/man1/talvora-audio.1.gz share/man/man1/talvora-record.1.gz \
            share/doc/talvora-audio/copyright share/doc/libtalvora-client-dev/copyright \
            include/talvora/client/recording.h "$libdir/libtalvora-client.a" "$libdir/libtalvora-protocol.a" \
            "$libdir/cmake/talvora/talvoraConfig.cmake" "$libdir/pkgconfig/talvora-client.pc"; do
  [ -f "$scratch/usr/$file" ] || fail "$file not installed"
done
[ -x "$scratch/usr/bin/talvora-audio" ] && [ -x "$scratch/usr/bin/talvora-record" ] || fail "programs not executable"
[ -e "$scratch/usr/share/talvora-audio" ] && fail "share/talvora-audio installed (macOS files nothing on Linux reads)"
[ "$stripped" = OFF ] || for program in talvora-audio talvora-record; do
  readelf -S -W "$scratch/usr/bin/$program" | grep -qE ' \.(symtab|debug_info) ' && fail "bin/$program is not stripped"
done
[ "$stripped" = OFF ] || for library in libtalvora-client.a libtalvora-protocol.a; do
  readelf -S -W "$scratch/usr/$libdir/$library" | grep -q ' \.debug_info ' && fail "$library keeps its debugging information"
done

# Every installed header, included with only the installed folder on the path: one that
# includes a header left out of the installation does not compile.
grep -rln nlohmann "$scratch/usr/include" && fail "installed headers mention the JSON library"
(cd "$scratch/usr/include" && find talvora -name '*.h' | sort | sed 's/.*/#include <&>/') >"$scratch/all.cpp"
"$cxx" -std=c++17 -fsyntax-only -I"$scratch/usr/include" "$scratch/all.cpp" || fail "the installed headers do not compile"
MANPATH="$scratch/usr/share/man" man -w talvora-record >/dev/null 2>&1 || fail "man does not find talvora-record"

out=$("$scratch/usr/bin/talvora-audio" note.wav 1801 false </dev/null 2>&1)
status=$?
[ "$status" = 1 ] || fail "talvora-audio with a bad duration exited $status"
[ "$out" = '{"event":"error","message":"Invalid recording duration"}' ] || fail "talvora-audio said: $out"

# No sound server reachable: the recorder (found next to talvora-record, not on PATH)
# refuses, and talvora-record passes its reason on with status 1.
mkdir "$scratch/home" "$scratch/run"
out=$(cd "$scratch" && env -i PATH=/usr/bin:/bin HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
      "$scratch/usr/bin/talvora-record" note.wav --max 1 </dev/null 2>&1)
status=$?
[ "$status" = 1 ] || fail "talvora-record without a server exited $status: $out"
case $out in
  *"cannot start"*) fail "talvora-record did not find its recorder: $out" ;;
  *"talvora-record: "*) ;;
  *) fail "talvora-record gave no reason: $out" ;;
esac
exit 0
