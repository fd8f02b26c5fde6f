#!/usr/bin/env bash
# Lays out the mipsel target libraries (fmt, zlib, GoogleTest, OpenSSL) and the
# emulator's exec helper (tools/qemu-exec.c) in a sysroot folder for
# cmake/mipsel-linux-gnu.cmake: usage tools/mipsel-sysroot.sh [DIR], default
# build/mipsel-sysroot. Quick and silent when the folder is complete.
#
# The .deb files are downloaded and unpacked rather than installed with
# multiarch: installing foreign-architecture packages fails whenever the host
# and mipsel versions of a shared package differ on the mirror.
set -euo pipefail
cd "$(dirname "$0")/.."

root=$(realpath -m "${1:-build/mipsel-sysroot}")
packages=(libfmt9 libfmt-dev zlib1g zlib1g-dev libgtest-dev libgmock-dev
  libssl3 libssl-dev)  # OpenSSL: interop checks of the crypto tests
stamp="$root/.packages"

# The emulator's prefix folder (QEMU_LD_PREFIX): the cross libc, and the exec
# helper that lets one target program start another, preloaded into every
# target program but never into the host programs they run. The helper is
# rebuilt when its source changes.
build_qemu_prefix() {
  local prefix="$root/qemu-prefix" shim="$root/qemu-prefix/hv-qemu-exec.so"
  mkdir -p "$prefix/etc"
  ln -sfn /usr/mipsel-linux-gnu/lib "$prefix/lib"
  if [ ! -f "$shim" ] || [ tools/qemu-exec.c -nt "$shim" ]; then
    mipsel-linux-gnu-gcc -O2 -Wall -Wextra -shared -fPIC \
      -DQEMU_PATH="\"$(command -v qemu-mipsel)\"" tools/qemu-exec.c -o "$shim" -ldl
  fi
  echo "$shim" > "$prefix/etc/ld.so.preload"
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then
  build_qemu_prefix
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  echo "sysroot: adding the mipsel architecture to dpkg"
  $SUDO dpkg --add-architecture mipsel
  $SUDO apt-get update -qq
elif ! apt-cache show libfmt-dev:mipsel >/dev/null 2>&1; then
  $SUDO apt-get update -qq
fi

echo "sysroot: unpacking ${packages[*]} (mipsel) into $root"
rm -rf "$root"
debs="$root.debs"
rm -rf "$debs"
mkdir -p "$debs" "$root"
# apt fetches as the unprivileged _apt user when run as root; let it write here.
chmod 777 "$debs"
(cd "$debs" && apt-get download -qq "${packages[@]/%/:mipsel}")
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
rm -rf "$debs"

# Development links such as libz.so point at absolute /lib paths; re-aim
# them inside the sysroot so the linker never reaches the host's libraries.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case "$target" in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link" ;;
  esac
done < <(find "$root" -type l -print0)

# Boost.Asio is header-only and the same for every architecture: the host's
# headers serve, and only they are exposed (never the host's libc headers).
boost=/usr/include/boost
if [ ! -d "$boost" ]; then
  echo "sysroot: $boost is missing; run tools/deps.sh first" >&2
  exit 1
fi
ln -sfn "$boost" "$root/usr/include/boost"

build_qemu_prefix
echo "${packages[*]}" > "$stamp"
