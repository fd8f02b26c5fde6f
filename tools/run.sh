#!/usr/bin/env bash
# Builds hvcore, lays out a demo installation under build/demo and runs the
# core there under the parent simulator hvparent, in the foreground until
# Ctrl-C. Arguments go to hvparent (see build/hvparent --help).
#
#   tools/run.sh --real [2]   real video instead of CamSimPI: one (or two) test
#                             cameras (rtsp-test-source, 640x360 at 25 frames/s)
#                             on loopback, pulled by RtspCamPI
set -euo pipefail
cd "$(dirname "$0")/.."

real=0
if [ "${1:-}" = --real ]; then
  real=1
  shift
  if [ "${1:-}" = 1 ] || [ "${1:-}" = 2 ]; then
    real=$1
    shift
  fi
fi

if [ "$real" -gt 0 ]; then tools/deps.sh gstreamer; else tools/deps.sh; fi
jobs=$(nproc 2>/dev/null || echo 2)
# Through ccache where installed, as tools/test.sh does: the two share build/.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
# Only what the demo runs: the core, the parent simulator and the sample
# plugins (the status page included). The inspector and the test kit, which
# an SDK installation also holds, are built by the README's install step.
targets=(hvcore hvparent LogPI CamSimPI StorePI ViewPI StatusPI DiskStorePI)
if [ "$real" -gt 0 ]; then targets+=(RtspCamPI ClipPI rtsp-test-source); fi
cmake --build build -j"$jobs" --target "${targets[@]}"

demo=build/demo
mkdir -p "$demo/plugins" "$demo/protected-plugins" "$demo/scripts"
cp build/hvcore "$demo/hvcore"
# The sample plugins: log, camera, storage (in memory and on disk), viewer,
# status page; with --real the RTSP camera instead of the simulated one.
other=RtspCamPI
if [ "$real" -gt 0 ]; then other=CamSimPI; fi
rm -f "$demo/plugins/$other.so"
for so in build/plugins/*.so; do
  [ -e "$so" ] && [ "$(basename "$so")" != "$other.so" ] && cp "$so" "$demo/plugins/"
done
# The demo records into build/demo/recordings: 256 MiB at most unless its
# settings say otherwise (a box's default is 1 GiB).
if [ ! -f "$demo/DiskStorePI.xml" ]; then
  printf '<?xml version="1.0"?>\n<DiskStorePI MaxBytes="268435456"/>\n' >"$demo/DiskStorePI.xml"
fi
cat > "$demo/scripts/get_id.sh" <<'SH'
#!/bin/sh
# Demo machine identifier: a stable id for this box.
cat /etc/machine-id 2>/dev/null || hostname
SH
chmod +x "$demo/scripts/get_id.sh"

# The status page's address from its settings (written on the first run).
status_address=127.0.0.1 status_port=8480
if [ -f "$demo/StatusPI.xml" ]; then
  a=$(sed -n 's/.* Address="\([^"]*\)".*/\1/p' "$demo/StatusPI.xml")
  p=$(sed -n 's/.* Port="\([0-9]*\)".*/\1/p' "$demo/StatusPI.xml")
  status_address=${a:-$status_address} status_port=${p:-$status_port}
fi
echo "run: the status page is at http://$status_address:$status_port/ (settings in $demo/StatusPI.xml)"
if [ "$real" -eq 0 ]; then
  echo "run: starting hvcore under hvparent in $demo; Ctrl-C stops both"
  cd "$demo"
  exec ../hvparent --echo "$@" ./hvcore
fi

# The test cameras, each in a session of its own so that Ctrl-C reaches the
# core first (a camera that went before the core would be logged as lost);
# stopped once the core has.
pids=()
stop_cameras() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_cameras EXIT
cameras=""
for i in $(seq 1 "$real"); do
  out=$demo/rtsp-test-source-$i.url
  rm -f "$out"
  setsid build/tools/rtsp-test-source --width 640 --height 360 --fps 25 --gop 25 --path "/cam$i" >"$out" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$out" ] && break
    sleep 0.1
  done
  url=$(head -n 1 "$out")
  [ -n "$url" ] || { echo "run: rtsp-test-source did not start" >&2; exit 1; }
  echo "run: test camera $i at $url"
  cameras+="  <Camera Url=\"$url\"/>"$'\n'
done
# Written for this run: the test cameras take new ports every time.
printf '<?xml version="1.0"?>\n<RtspCamPI PluginId="53" Transport="TCP" LatencyMs="200">\n%s</RtspCamPI>\n' \
  "$cameras" >"$demo/RtspCamPI.xml"
echo "run: starting hvcore under hvparent in $demo with $real RTSP camera(s); Ctrl-C stops all"
cd "$demo"
../hvparent --echo "$@" ./hvcore
