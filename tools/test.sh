#!/usr/bin/env bash
# Builds hvcore and runs the whole test suite. Exits non-zero on any failure.
#
#   tools/test.sh                               host build in build/
#   tools/test.sh --browser                     the same, with Chromium for the status page's browser test
#   tools/test.sh --target mipsel               cross build in build-mipsel/, tests under qemu-mipsel
#   tools/test.sh --sanitize address,undefined  instrumented build in build-asan/
#   tools/test.sh --sanitize thread             instrumented build in build-tsan/
#   tools/test.sh --fuzz SECONDS                clang build in build-fuzz/, runs every fuzz target
#   tools/test.sh --build-only [leg switches]   configures and builds the leg, runs nothing
#
# One leg per run; .ci/run runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

leg=host
arg=""
browser=()
build_only=false
while [ $# -gt 0 ]; do
  case "$1" in
    --target) [ $# -ge 2 ] || usage; leg=target; arg=$2; shift 2 ;;
    --sanitize) [ $# -ge 2 ] || usage; leg=sanitize; arg=$2; shift 2 ;;
    --fuzz) [ $# -ge 2 ] || usage; leg=fuzz; arg=$2; shift 2 ;;
    --browser) browser=(chromium); shift ;;
    --build-only) build_only=true; shift ;;
    -h|--help) usage ;;
    *) echo "test.sh: unknown argument '$1'" >&2; usage ;;
  esac
done

jobs=$(nproc 2>/dev/null || echo 2)
runner=()  # prefix for ctest, inherited by every test process

# ccache, where installed, keeps compiled objects between builds: a later run on
# the same machine rebuilds only what changed. Paths are taken relative to the
# checkout, so another clone of the same sources hits the same objects.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The precompiled headers: without these ccache passes every file that uses
  # one to the compiler uncached.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The legs whose build directories only this script uses (cross and
# sanitizer) keep line tables but no variable descriptions: a report still
# names function, file and line, and the compiler and linker handle a third of
# the debug information. build/ keeps full -g, since tools/run.sh and a
# debugger share it.
line_tables_only=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# configure_build_test <build dir> <cmake options>...
configure_build_test() {
  local dir=$1
  shift
  local start=$SECONDS
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "test.sh: $dir built in $((SECONDS - start))s"
  if $build_only; then return 0; fi
  start=$SECONDS
  local rc=0
  "${runner[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" || rc=$?
  echo "test.sh: $dir tests ran in $((SECONDS - start))s"
  return $rc
}

case "$leg" in
  host)
    # prometheus: the metrics' tests scrape the demo with a real server and promtool.
    # gstreamer: the RTSP camera sample and its tests against the test camera.
    tools/deps.sh "${browser[@]}" prometheus gstreamer
    configure_build_test build
    ;;

  target)
    if [ "$arg" != mipsel ]; then
      echo "test.sh: unknown target '$arg' (known: mipsel)" >&2
      exit 2
    fi
    tools/deps.sh g++-mipsel-linux-gnu qemu-user
    tools/mipsel-sysroot.sh build/mipsel-sysroot
    # The toolchain file finds the sysroot at build/mipsel-sysroot by default.
    configure_build_test build-mipsel "${line_tables_only[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mipsel-linux-gnu.cmake" -DHVCORE_BENCH=OFF
    ;;

  sanitize)
    case "$arg" in
      address,undefined|undefined,address) dir=build-asan ;;
      address) dir=build-asan-only ;;
      undefined) dir=build-ubsan ;;
      thread) dir=build-tsan ;;
      *) echo "test.sh: unsupported sanitizer set '$arg'" >&2; exit 2 ;;
    esac
    tools/deps.sh
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    # gcc's TSan runtime dies with "unexpected memory mapping" on kernels that
    # randomise mmap with more bits than it expects (vm.mmap_rnd_bits 32);
    # without address-space randomisation its fixed layout always fits.
    if [ "$arg" = thread ] && setarch "$(uname -m)" -R true 2>/dev/null; then
      runner=(setarch "$(uname -m)" -R)
    fi
    configure_build_test "$dir" "${line_tables_only[@]}" -DHVCORE_SANITIZE="$arg" -DHVCORE_BENCH=OFF
    ;;

  fuzz)
    case "$arg" in
      ''|*[!0-9]*) echo "test.sh: --fuzz takes a number of seconds" >&2; exit 2 ;;
    esac
    if $build_only; then
      echo "test.sh: --build-only does not apply to --fuzz (tools/fuzz.sh builds only its targets)" >&2
      exit 2
    fi
    tools/fuzz.sh "$arg"
    ;;
esac
