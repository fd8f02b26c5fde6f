#!/bin/sh
# A plugin author's path from the installed SDK, run as the fixture of the SDK
# tests: install the SDK into a fresh prefix; copy each installed sample folder
# and build it there twice, with the README's pkg-config line and with its own
# CMakeLists.txt (hvcore_add_plugin), the camera once more without a build
# type; build the service plugin, which uses the optional core object, with
# hvcore-core and with the CMake component `core`.
#   build_out_of_tree.sh <build dir> <output dir> <c++ compiler> [<toolchain file>]
#
# Without Boost: the default SDK must build with nothing but a C++20 compiler.
# Boost cannot be uninstalled here (the core needs it), so the proof is what a
# build reads: every sample build writes its header dependencies (-MD), and
# none of them may be a Boost header or one of the core's internal headers;
# the samples' CMake builds run with find_package(Boost) disabled, and the
# default package files must not name either.
set -eu
build=$1 out=$2 cxx=$3 toolchain=${4:-}
src=$(cd "$(dirname "$0")/oot" && pwd)

rm -rf "$out"
mkdir -p "$out"
cmake --install "$build" --prefix "$out/prefix" >/dev/null
prefix=$out/prefix

fail() {
  echo "build_out_of_tree: $*" >&2
  exit 1
}

# The default package files bring in neither Boost nor the internal headers.
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name hvcore-sdk.pc)")
export PKG_CONFIG_PATH
case "$(pkg-config --cflags hvcore-sdk)" in
  *boost* | *internal* | *BOOST*) fail "hvcore-sdk's flags name Boost or the internal headers" ;;
esac
config=$(dirname "$(find "$prefix" -name hvcoreSDKConfig.cmake)")
if grep -e 'Boost::' -e 'find_dependency' -e 'hvcore/internal' \
    "$config/hvcoreSDKTargets.cmake" "$config/hvcoreSDKConfig.cmake"; then
  fail "the default CMake package needs Boost or the internal headers"
fi

set -- -DhvcoreSDK_DIR="$config" -DCMAKE_BUILD_TYPE=Release
[ -n "$toolchain" ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"

# Each installed sample, copied as a plugin author starts from it. The samples
# build side by side (each one's two builds in turn), so that the longest
# test of the suite keeps more than one core busy; a failing one fails this.
mkdir -p "$out/samples" "$out/plugins"
pids=""
for dir in "$prefix"/share/hvcore/samples/*/; do
  (
    name=$(basename "$dir")
    work=$out/samples/$name
    cp -r "$dir" "$work"
    source=$(cd "$work" && ls *.cpp)
    # The README's line, in the sample's folder.
    (cd "$work" && "$cxx" -std=c++20 -shared -fPIC -Wall -Wextra -Werror $(pkg-config --cflags hvcore-sdk) \
      -MD -MF deps.pc -o "$name.so" "$source")
    # Its CMakeLists.txt, with Boost out of reach of find_package.
    cmake -S "$work" -B "$work/build" "$@" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror -MD" >/dev/null
    cmake --build "$work/build" >/dev/null
    [ -f "$work/build/$name.so" ] || fail "hvcore_add_plugin made no $name.so"
    deps=$(find "$work" -name '*.d' -o -name deps.pc)
    [ -n "$deps" ] || fail "no dependency files for $name"
    # A sample that includes Boost itself (StatusPI serves HTTP with Beast) may
    # read it; the SDK must not bring it in for any sample.
    if grep -q '#include <boost/' "$work"/*.cpp "$work"/*.h 2>/dev/null; then
      if grep -l -e 'hvcore/internal' $deps; then fail "$name read internal headers"; fi
    elif grep -l -e '/boost/' -e 'hvcore/internal' $deps; then
      fail "$name read Boost or internal headers"
    fi
    cp "$work/build/$name.so" "$out/plugins/$name.so"
  ) &
  pids="$pids $!"
done
failed=""
for pid in $pids; do
  wait "$pid" || failed=yes
done
[ -z "$failed" ] || fail "a sample did not build out of tree (its error is above)"

# The README's CMake line as written, without a build type: the plugin has
# debug information all the same, so that addr2line gives a crash's file and
# line.
work=$out/samples/CamSimPI
if [ -n "$toolchain" ]; then
  cmake -S "$work" -B "$work/build-default" -DhvcoreSDK_DIR="$config" -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
else
  cmake -S "$work" -B "$work/build-default" -DhvcoreSDK_DIR="$config" >/dev/null
fi
cmake --build "$work/build-default" >/dev/null
readelf -S -W "$work/build-default/CamSimPI.so" | grep -q '[.]debug_info' ||
  fail "hvcore_add_plugin without a build type made CamSimPI.so without debug information"

# The optional core object: pkg-config's hvcore-core and the CMake component,
# the latter with Boost out of reach. The core object's header needs the
# internal headers but not Boost.
"$cxx" -std=c++20 -shared -fPIC -Wall -Wextra -Werror $(pkg-config --cflags hvcore-core) \
  -MD -MF "$out/OotPcPI.d" -DPLUGIN_ID=0x40 "$src/service_plugin.cpp" -o "$out/OotPcPI.so"
if grep -q '/boost/' "$out/OotPcPI.d"; then fail "the core object's header read Boost"; fi
cmake -S "$src" -B "$out/cmake-build" "$@" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON >/dev/null
cmake --build "$out/cmake-build" >/dev/null
cp "$out/cmake-build/OotCmakePI.so" "$out/OotCmakePI.so"
echo "built the samples, $out/OotPcPI.so and $out/OotCmakePI.so against $prefix"
