#!/bin/sh
# Installs the SDK from a build tree into a fresh prefix, copies the camera
# sample from it as a plugin author's own MyCamPI, and builds it with its test
# on the installed test kit: with CMake (find_package(hvcoreSDK COMPONENTS
# testkit)), and the test once more with pkg-config (hvcore-testkit).
#   build_kit_out_of_tree.sh <build dir> <output dir> <c++ compiler> [<toolchain file>]
set -eu
build=$1 out=$2 cxx=$3 toolchain=${4:-}
here=$(cd "$(dirname "$0")/oot_kit" && pwd)

rm -rf "$out"
mkdir -p "$out/src"
cmake --install "$build" --prefix "$out/prefix" >/dev/null
samples="$out/prefix/share/hvcore/samples"
cp "$here/CMakeLists.txt" "$here/mycam_test.cpp" "$samples/CamSimPI/sample.h" "$out/src/"
cp "$samples/CamSimPI/camsim_pi.cpp" "$out/src/MyCamPI.cpp"

config=$(dirname "$(find "$out/prefix" -name hvcoreSDKConfig.cmake)")
set -- -DhvcoreSDK_DIR="$config" -DCMAKE_BUILD_TYPE=Release
[ -n "$toolchain" ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
cmake -S "$out/src" -B "$out/cmake-build" "$@" >/dev/null
cmake --build "$out/cmake-build" >/dev/null

PKG_CONFIG_PATH=$(dirname "$(find "$out/prefix" -name hvcore-testkit.pc)")
export PKG_CONFIG_PATH
"$cxx" -std=c++20 -Wall -Wextra -Werror $(pkg-config --cflags hvcore-testkit) "$here/mycam_test.cpp" \
  -o "$out/mycam_test_pc" $(pkg-config --libs hvcore-testkit)
echo "built $out/cmake-build/MyCamPI.so, its test and $out/mycam_test_pc against $out/prefix"
