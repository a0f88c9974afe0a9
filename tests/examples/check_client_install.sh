#!/usr/bin/env bash
# check_client_install.sh SOURCE_DIR BUILD_DIR CXX [CXXFLAGS]
# What an application developer does with the installed client library: installs the
# build into a scratch prefix, builds the C++ example out of tree twice, once as a CMake
# project with find_package(talvora CONFIG) and once with pkg-config and nothing else,
# then records with both, side by side, through the installed talvora-audio and a
# private sound server. CXXFLAGS: what the library was built with that its users need
# too (the sanitizers of a sanitizer build).
set -euo pipefail
source_dir=$1
build=$2
cxx=$3
cxxflags=${4:-}
scratch=$(mktemp -d /tmp/talvora-client-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

prefix=$scratch/usr
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "cmake --install"; }

# Out of tree: the example's own folder, nothing of the source tree on any path.
app=$scratch/app
mkdir "$app"
cp "$source_dir/docs/examples/record.cpp" "$app/"
cat >"$app/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.22)
project(record_app CXX)
find_package(talvora 0.1 CONFIG REQUIRED)
add_executable(record record.cpp)
target_link_libraries(record PRIVATE talvora::client)
EOF
cmake -S "$app" -B "$app/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_BUILD_TYPE=Release >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "find_package(talvora CONFIG) project does not configure"; }
grep -qx "talvora_DIR:PATH=$prefix/.*" "$app/build/CMakeCache.txt" ||
  fail "find_package found another talvora: $(grep talvora_DIR "$app/build/CMakeCache.txt")"

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name talvora-client.pc)")
flags=$(pkg-config --cflags --libs talvora-client) || fail "pkg-config does not know talvora-client"
case $flags in *"$prefix"*) ;; *) fail "pkg-config points elsewhere: $flags" ;; esac

# Both builds at once: the compiler is most of this test's time.
cmake --build "$app/build" >"$scratch/cmake-build.log" 2>&1 &
cmake_build=$!
# shellcheck disable=SC2086 # the flags are words
"$cxx" $cxxflags -O1 "$app/record.cpp" $flags -o "$app/record-pkg-config" >"$scratch/pc-build.log" 2>&1 ||
  { cat "$scratch/pc-build.log"; fail "the example does not build with pkg-config"; }
wait "$cmake_build" || { cat "$scratch/cmake-build.log"; fail "the example does not build with find_package"; }

bash "$source_dir/tests/examples/run_example.sh" "$source_dir" "$prefix/bin/talvora-audio" \
  "$app/build/record" -- "$app/record-pkg-config"
