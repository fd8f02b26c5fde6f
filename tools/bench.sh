#!/usr/bin/env bash
# Builds the benchmarks with optimisation and runs them; each prints its
# figures side by side with its reference and the ratios.
#   tools/bench.sh [filter]   e.g. tools/bench.sh Parse
# Extra Google Benchmark flags may follow the filter.
set -euo pipefail
cd "$(dirname "$0")/.."

# gst-launch-1.0: the media framework's queue beside the dispatch benchmark.
tools/deps.sh gstreamer1.0-tools

filter="${1:-.}"
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHVCORE_TESTS=OFF -DHVCORE_BENCH=ON >/dev/null
cmake --build build-bench -j"$jobs"

for b in build-bench/bench/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  # A binary whose benchmarks the filter does not select is left out: it
  # would only print empty summaries. One that cannot even list them runs, so
  # that its error shows.
  if selected=$("$b" --benchmark_filter="$filter" --benchmark_list_tests=true 2>/dev/null) &&
    [ -z "$selected" ]; then
    continue
  fi
  # The XML bench relies on repeated runs in random order, so that load from
  # elsewhere on the machine falls on both sides of every ratio; the others
  # interleave their own rounds.
  extra=()
  [ "$name" = xml_bench ] && extra=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true)
  echo "== $name"
  "$b" --benchmark_filter="$filter" "${extra[@]}" "$@"
done
