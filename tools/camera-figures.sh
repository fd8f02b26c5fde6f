#!/usr/bin/env bash
# What a camera costs the core: runs the core under hvparent with N cameras
# recorded by DiskStorePI into a scratch folder and prints, per run, the CPU
# of its threads by kind and the disk write rate, then the median of the
# repeats and how many such cameras keep the core's share under 5 % of a core.
#
#   tools/camera-figures.sh [--seconds S] [--repeat R] [--mipsel] [--threads] [--stills] [SIZE:N]...
#
# SIZE:N is N cameras of SIZE (360p: 640x360 at 1 Mbit/s, 1080p: 1920x1080 at
# 4 Mbit/s, both 25 frames/s with a key frame a second); the default is
# 360p:1 360p:2 360p:4 1080p:1 1080p:2. Each run waits until every camera's
# first segment exists, then measures S seconds (default 30); every figure is
# the median of R runs (default 3). --threads lists each run's CPU by thread
# name too. --stills loads ClipPI as well, making each camera's still picture
# every 5 s (its worker thread, clippi, counts with GStreamer's).
#
# Host (the default): test cameras (build/tools/rtsp-test-source, x264 in
# processes of their own: their CPU is not the core's) pulled by RtspCamPI.
# --mipsel: the 32-bit MIPS core (build-mipsel/) under qemu-mipsel, with
# CamSimPI and DiskStorePI built for the target (no GStreamer there): one
# CamSimPI at 25 frames/s times N, with frames of the size the host's camera
# of that size sends on average (FRAME_BYTES_360P / FRAME_BYTES_1080P, bytes;
# defaults from the host measurement).
#
# Threads by name (/proc/PID/task/*/comm): the core's own keep the process's
# name (hvcore, or qemu-mipsel under the emulator, whose own threads are among
# them); rtspcam<i> and camsim are the cameras' threads (the plugin's work and
# its calls into the core's intake), diskstore-wr DiskStorePI's writer, and
# every other name GStreamer's and GLib's. It only prints: nothing here passes
# or fails on a figure; other work on the machine skews them all (the load
# average is printed with each run).
set -euo pipefail
{
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  sed -n '2,33s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

seconds=30 repeat=3 mipsel=false threads=0 stills=false
configs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --repeat) [ $# -ge 2 ] || usage; repeat=$2; shift 2 ;;
    --mipsel) mipsel=true; shift ;;
    --threads) threads=1; shift ;;
    --stills) stills=true; shift ;;
    360p:*|1080p:*) configs+=("$1"); shift ;;
    *) usage ;;
  esac
done
[ ${#configs[@]} -gt 0 ] || configs=(360p:1 360p:2 360p:4 1080p:1 1080p:2)

if $mipsel; then
  bin=build-mipsel
  [ -x "$bin/hvcore" ] && [ -f "$bin/plugins/DiskStorePI.so" ] && [ -f "$bin/plugins/CamSimPI.so" ] || {
    echo "camera-figures: build the target first: tools/test.sh --build-only --target mipsel" \
      "(or: cmake --build build-mipsel --target hvcore DiskStorePI CamSimPI)" >&2
    exit 1
  }
  [ -x build/hvparent ] || { echo "camera-figures: build hvparent (host) first" >&2; exit 1; }
  sysroot=${HVCORE_MIPSEL_SYSROOT:-$root/build/mipsel-sysroot}
else
  bin=build
  for f in build/hvcore build/hvparent build/plugins/RtspCamPI.so build/plugins/DiskStorePI.so \
    build/tools/rtsp-test-source; do
    [ -e "$f" ] || {
      echo "camera-figures: $f is missing: cmake --build build --target hvcore hvparent RtspCamPI" \
        "DiskStorePI rtsp-test-source" >&2
      exit 1
    }
  done
fi

tick=$(getconf CLK_TCK)
work=$(mktemp -d "${TMPDIR:-/tmp}/hvcamfig.XXXXXX")
parent_pid="" camera_pids=()
stop_all() {
  if [ -n "$parent_pid" ]; then
    kill -INT "$parent_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$parent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$parent_pid" 2>/dev/null || true
    wait "$parent_pid" 2>/dev/null || true
    parent_pid=""
  fi
  for pid in "${camera_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${camera_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  camera_pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# ticks <stat file>: utime + stime (fields 14 and 15; the name in field 2 may
# hold spaces, so count from the closing parenthesis).
ticks() { sed 's/.*) //' "$1" 2>/dev/null | awk '{ print $12 + $13 }'; }

# snapshot <pid> <file>: "tid<TAB>name<TAB>ticks" for every live thread.
snapshot() {
  local t
  : >"$2"
  for t in /proc/"$1"/task/*; do
    printf '%s\t%s\t%s\n' "${t##*/}" "$(cat "$t/comm" 2>/dev/null)" "$(ticks "$t/stat")" >>"$2" || true
  done
}

write_bytes() { sed -n 's/^write_bytes: //p' /proc/"$1"/io 2>/dev/null || echo 0; }
folder_bytes() { du -sb "$1" 2>/dev/null | cut -f1; }

# measure <size> <cameras> <run dir>: one run; prints
# "core cameras writer other exited total (percent of a core) disk_bytes_per_s io_bytes_per_s frame_bytes".
measure() {
  local size=$1 n=$2 dir=$3 width height kbps frame_bytes
  case "$size" in
    360p) width=640 height=360 kbps=1024 frame_bytes=${FRAME_BYTES_360P:-5100} ;;
    1080p) width=1920 height=1080 kbps=4096 frame_bytes=${FRAME_BYTES_1080P:-19000} ;;
  esac
  mkdir -p "$dir/plugins" "$dir/protected-plugins" "$dir/scripts" "$dir/recordings"
  printf '#!/bin/sh\necho camera-figures\n' >"$dir/scripts/get_id.sh"
  chmod +x "$dir/scripts/get_id.sh"
  cp "$bin/hvcore" "$dir/hvcore"
  cp "$bin/plugins/DiskStorePI.so" "$dir/plugins/"
  printf '<?xml version="1.0"?>\n<DiskStorePI MaxBytes="8589934592"/>\n' >"$dir/DiskStorePI.xml"
  local core=(./hvcore)
  if $mipsel; then
    # One simulated camera carries the frames of all N: the core's work per
    # frame and per byte is what is measured, and the deviceIds do not matter to it.
    cp "$bin/plugins/CamSimPI.so" "$dir/plugins/"
    printf '<?xml version="1.0"?>\n<CamSimPI FrameBytes="%d" FramesPerSecond="%d" AlarmSeconds="3600"/>\n' \
      "$frame_bytes" $((25 * n)) >"$dir/CamSimPI.xml"
    core=("$(command -v env)" QEMU_LD_PREFIX="$sysroot/qemu-prefix"
      "QEMU_SET_ENV=LD_LIBRARY_PATH=/usr/mipsel-linux-gnu/lib:$sysroot/usr/lib/mipsel-linux-gnu:$sysroot/lib/mipsel-linux-gnu"
      "$(command -v qemu-mipsel)" ./hvcore)
  else
    cp "$bin/plugins/RtspCamPI.so" "$dir/plugins/"
    if $stills; then
      cp "$bin/plugins/ClipPI.so" "$dir/plugins/"
      printf '<?xml version="1.0"?>\n<ClipPI StillSeconds="5"/>\n' >"$dir/ClipPI.xml"
    fi
    local i cameras="" out url
    for i in $(seq 1 "$n"); do
      out=$dir/camera-$i.url
      setsid "$root/build/tools/rtsp-test-source" --width "$width" --height "$height" --fps 25 --gop 25 \
        --kbps "$kbps" --pattern "${PATTERN:-snow}" --path "/cam$i" >"$out" 2>"$dir/camera-$i.log" &
      camera_pids+=($!)
      for _ in $(seq 1 100); do [ -s "$out" ] && break; sleep 0.1; done
      url=$(head -n 1 "$out")
      [ -n "$url" ] || { echo "camera-figures: rtsp-test-source did not start" >&2; return 1; }
      cameras+="  <Camera Url=\"$url\"/>"$'\n'
    done
    printf '<?xml version="1.0"?>\n<RtspCamPI Transport="TCP" LatencyMs="200">\n%s</RtspCamPI>\n' \
      "$cameras" >"$dir/RtspCamPI.xml"
  fi
  (cd "$dir" && exec "$root/build/hvparent" "${core[@]}" >"$dir/core.log" 2>&1) &
  parent_pid=$!
  local pid="" recorders=$n
  $mipsel && recorders=1
  # Until every camera has a segment: the first key frames are through.
  local started=$SECONDS
  while :; do
    [ -n "$pid" ] || pid=$(cat /proc/"$parent_pid"/task/*/children 2>/dev/null | awk '{ print $1 }')
    [ -n "$pid" ] && [ "$(find "$dir/recordings" -name '*.seg' 2>/dev/null | wc -l)" -ge "$recorders" ] && break
    if [ $((SECONDS - started)) -gt 60 ] || ! kill -0 "$parent_pid" 2>/dev/null; then
      echo "camera-figures: no recording after 60 s; the core's output:" >&2
      tail -n 20 "$dir/core.log" >&2
      return 1
    fi
    sleep 0.2
  done
  sleep 2  # past the connections' start
  local core_name
  core_name=$(cat /proc/"$pid"/comm)
  # The process's total before the threads' at the start and after them at
  # the end, so that it holds every tick of theirs.
  local p0 w0 d0 s0
  p0=$(ticks /proc/"$pid"/stat)
  snapshot "$pid" "$dir/t0"
  w0=$(write_bytes "$pid") d0=$(folder_bytes "$dir/recordings")
  s0=$(date +%s.%N)
  sleep "$seconds"
  snapshot "$pid" "$dir/t1"
  local p1 w1 d1 s1
  p1=$(ticks /proc/"$pid"/stat)
  w1=$(write_bytes "$pid") d1=$(folder_bytes "$dir/recordings")
  s1=$(date +%s.%N)
  # The threads in both snapshots (or only the second: started since), by name.
  awk -F'\t' -v core="$core_name" -v total=$((p1 - p0)) -v tick="$tick" \
    -v el="$(echo "$s1 - $s0" | bc -l)" -v disk=$((d1 - d0)) -v io=$((w1 - w0)) -v threads="$threads" '
    FNR == NR { before[$1] = $3; next }
    {
      d = $3 - ($1 in before ? before[$1] : 0)
      if ($2 == core) k = "core"
      else if ($2 ~ /^(rtspcam[0-9]+|camsim)$/) k = "cameras"
      else if ($2 == "diskstore-wr") k = "writer"
      else k = "other"
      sum[k] += d; live += d; byname[$2] += d
    }
    END {
      pct = 100 / tick / el
      printf "%.2f %.2f %.2f %.2f %.2f %.2f %.0f %.0f\n", sum["core"] * pct, sum["cameras"] * pct,
        sum["writer"] * pct, sum["other"] * pct, (total - live) * pct, total * pct, disk / el, io / el
      if (threads) for (t in byname) printf "    thread %-16s %6.2f\n", t, byname[t] * pct >"/dev/stderr"
    }' "$dir/t0" "$dir/t1"
  stop_all
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if $mipsel; then what="32-bit MIPS core under qemu-mipsel, CamSimPI frames"; else what="host core, RtspCamPI"; fi
echo "camera-figures: $what; ${seconds}s a run, median of $repeat; CPU in % of one core"
printf '%-6s %4s  %6s %8s %7s %7s %7s %7s  %9s %9s\n' size cams core cameras writer gst/oth exited total "disk KB/s" "io KB/s"
results=$work/results
: >"$results"
for config in "${configs[@]}"; do
  size=${config%%:*} n=${config#*:}
  for r in $(seq 1 "$repeat"); do
    # Not in a subshell: the exit trap must see the run's processes.
    measure "$size" "$n" "$work/run-$size-$n-$r" >"$work/line"
    line=$(cat "$work/line")
    rm -rf "$work/run-$size-$n-$r"
    echo "$size $n $line" >>"$results"
    read -r c cam w o e t d io <<<"$line"
    printf '  run %d: %6s %8s %7s %7s %7s %7s  %9.0f %9.0f   (load %s)\n' "$r" "$c" "$cam" "$w" "$o" "$e" "$t" \
      "$(echo "$d / 1000" | bc -l)" "$(echo "$io / 1000" | bc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
  med=()
  for col in 3 4 5 6 7 8 9 10; do
    med+=("$(awk -v s="$size" -v n="$n" -v c="$col" '$1 == s && $2 == n { print $c }' "$results" | median)")
  done
  printf '%-6s %4s  %6.2f %8.2f %7.2f %7.2f %7.2f %7.2f  %9.0f %9.0f\n' "$size" "$n" "${med[@]:0:6}" \
    "$(echo "${med[6]} / 1000" | bc -l)" "$(echo "${med[7]} / 1000" | bc -l)"
  echo "$size $n ${med[*]}" >>"$work/medians"
done

# Cameras per box: from the run with the most cameras of each size, the core's
# share per camera against 5 % of a core, and the whole process's (the core, the
# cameras' threads, GStreamer and the writer) against the box's 2 cores.
echo
echo "cameras per box ($(nproc) cores): core's share < 5 % of a core | whole process < all cores"
awk -v cores="$(nproc)" -v res="$(echo "100 / $tick / $seconds" | bc -l)" '
  { if ($2 >= n[$1]) { n[$1] = $2; core[$1] = $3; all[$1] = $8 } }
  END {
    for (s in n) {
      c = core[s] / n[s]; a = all[s] / n[s]
      # No tick of the core in the window: under one tick a camera.
      more = (c > 0) ? "" : "over "
      if (c == 0) c = res / n[s]
      pc = int(5 / c); pa = (a > 0) ? int(cores * 100 / a) : 0
      printf "%-6s core %s%.3f %% a camera -> %s%d cameras | process %.2f %% a camera -> %d cameras\n", s,
        (more == "") ? "" : "under ", c, more, pc, a, pa
    }
  }' "$work/medians" | sort
exit 0
}
