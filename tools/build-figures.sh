#!/usr/bin/env bash
# Prints the build's cost figures for one revision, measured on a fresh clone
# with ccache off, so that two revisions can be compared in one sitting (run it
# for each, alternating, on the same machine):
#
#   tools/build-figures.sh [--skip STEP]... REPO [REV]
#
# REPO is any clone (a path or URL), REV a revision in it (default HEAD). The
# steps, each skippable by name:
#   header   src/log/format_size.cpp (and src/xml/printer.cpp as a reference):
#            preprocessed lines, then compile time (wall and CPU) and peak
#            memory with the build's own flags (-O2 -g), 3 runs each
#   run      tools/run.sh on a fresh clone: seconds until it starts the core
#            and until the status page answers
#   build    a cold build of what tools/test.sh (host leg) builds: wall and
#            CPU time
#
# It only prints: nothing here passes or fails on a figure. The load average is
# printed beside each step, since other work on the machine skews all of them.
set -euo pipefail
# All of it is read before it runs (one braced block), so that editing this
# file during a long measurement cannot break the run.
{

usage() {
  sed -n '2,19s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

skip=" "
while [ $# -gt 0 ]; do
  case "$1" in
    --skip) [ $# -ge 2 ] || usage; skip+="$2 "; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] && [ $# -le 2 ] || usage
repo=$1
rev=${2:-HEAD}
wanted() { [[ "$skip" != *" $1 "* ]]; }

export CCACHE_DISABLE=1
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d "${TMPDIR:-/tmp}/hvfigures.XXXXXX")
demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ]; then kill -TERM -- -"$demo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

# fresh_clone <dir>: REPO at REV, nothing built.
fresh_clone() {
  git clone -q "$repo" "$1"
  git -C "$1" checkout -q --detach "$rev"
}

# timed <label> <command>...: runs the command under /usr/bin/time -v and
# prints its wall time and peak resident memory.
timed() {
  local label=$1
  shift
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null
  local wall cpu rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
  # CPU seconds (user + system, children included): less sensitive to other
  # work on the machine than the wall time.
  cpu=$(awk -F': ' '/User time|System time/ { t += $2 } END { printf "%.1f", t }' "$work/time")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  printf '%-34s wall %-9s cpu %7ss  peak %6d MB   load %s\n' "$label" "$wall" "$cpu" $((rss / 1024)) "$(load)"
}

src=$work/src
fresh_clone "$src"
echo "figures: $(git -C "$src" log -1 --format='%h %cd' --date=short) on $(nproc) cores, load $(load)"

if wanted header; then
  dir=$work/build-header
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DHVCORE_BENCH=OFF >/dev/null
  for file in src/log/format_size.cpp src/xml/printer.cpp; do
    # The exact command the build runs for the file, its object sent nowhere.
    entry=$(jq -r --arg f "$src/$file" '.[] | select(.file == $f) | "\(.directory)\n\(.command)"' \
      "$dir/compile_commands.json")
    cdir=$(head -n1 <<<"$entry")
    command=$(tail -n1 <<<"$entry" | sed -E 's/ -o [^ ]+/ -o \/dev\/null/')
    lines=$(cd "$cdir" && eval "${command/ -o \/dev\/null/ -E -o -}" | wc -l)
    printf '%-34s %d preprocessed lines\n' "$file" "$lines"
    for i in 1 2 3; do
      (cd "$cdir" && timed "$file compile $i" bash -c "$command")
    done
  done
fi

if wanted run; then
  # Seconds from the start of tools/run.sh until it hands over to hvparent (the
  # build is done) and until the status page answers.
  runsrc=$work/run
  fresh_clone "$runsrc"
  log=$work/run.log
  # A fresh clone's demo serves its page at the default address; something
  # else answering there would make the second figure meaningless.
  if curl -fs -o /dev/null --max-time 2 http://127.0.0.1:8480/; then
    echo "figures: something already answers at http://127.0.0.1:8480/; the page figure below is not the demo's"
  fi
  start=$(date +%s.%N)
  setsid "$runsrc/tools/run.sh" >"$log" 2>&1 </dev/null &
  demo_pid=$!
  started="" page=""
  while kill -0 "$demo_pid" 2>/dev/null; do
    now=$(date +%s.%N)
    if [ -z "$started" ] && grep -q '^run: starting hvcore' "$log"; then
      started=$(echo "$now - $start" | bc)
    fi
    if [ -n "$started" ]; then
      url=$(sed -n 's/^run: the status page is at \(http[^ ]*\).*/\1/p' "$log")
      if curl -fs -o /dev/null --max-time 2 "$url"; then
        page=$(echo "$(date +%s.%N) - $start" | bc)
        break
      fi
      if [ "$(echo "$now - $start - $started > 60" | bc)" = 1 ]; then break; fi
    fi
    sleep 0.5
  done
  kill -INT -- -"$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || true
  demo_pid=""
  printf '%-34s build done %.0fs, status page up %.0fs   load %s\n' "tools/run.sh (fresh clone)" \
    "${started:-0}" "${page:-0}" "$(load)"
  [ -n "$page" ] || { echo "tools/run.sh did not bring the page up; its output:"; tail -n 20 "$log"; }
  rm -rf "$runsrc"
fi

if wanted build; then
  # What the host leg builds: tools/test.sh --build-only where the revision
  # has it, else (older revisions) the host leg's configuration built whole.
  if grep -q -- '--build-only' "$src/tools/test.sh"; then
    (cd "$src" && timed "cold build (test.sh host leg)" tools/test.sh --build-only)
  else
    (cd "$src" && timed "cold build (test.sh host leg)" \
      bash -c "cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build -j$jobs")
  fi
fi
exit
}
