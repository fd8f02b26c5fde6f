#!/bin/sh
# Installs the SDK from a build tree into a fresh prefix and builds the service
# plugin against it twice, as a plugin author would: with pkg-config and the
# compiler driver, and with CMake's find_package.
#   build_out_of_tree.sh <build dir> <output dir> <c++ compiler> [<toolchain file>]
set -eu
build=$1 out=$2 cxx=$3 toolchain=${4:-}
src=$(cd "$(dirname "$0")/oot" && pwd)

rm -rf "$out"
mkdir -p "$out"
cmake --install "$build" --prefix "$out/prefix" >/dev/null

# pkg-config: the .pc file locates its prefix itself, wherever it was installed.
PKG_CONFIG_PATH=$(dirname "$(find "$out/prefix" -name hvcore-sdk.pc)")
export PKG_CONFIG_PATH
"$cxx" -std=c++20 -shared -fPIC -Wall -Wextra -Werror $(pkg-config --cflags hvcore-sdk) \
  -DPLUGIN_ID=0x40 "$src/service_plugin.cpp" -o "$out/OotPcPI.so"

# CMake: the package is found by its directory, which also works under a cross
# toolchain that confines package searches to its sysroot.
config=$(dirname "$(find "$out/prefix" -name hvcoreSDKConfig.cmake)")
set -- -DhvcoreSDK_DIR="$config" -DCMAKE_BUILD_TYPE=Release
[ -n "$toolchain" ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
cmake -S "$src" -B "$out/cmake-build" "$@" >/dev/null
cmake --build "$out/cmake-build" >/dev/null
cp "$out/cmake-build/OotCmakePI.so" "$out/OotCmakePI.so"
echo "built $out/OotPcPI.so and $out/OotCmakePI.so against $out/prefix"
