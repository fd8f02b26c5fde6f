#!/usr/bin/env bash
# Builds every fuzz target under fuzz/ with clang in build-fuzz/ and runs each
# for SECONDS: usage tools/fuzz.sh SECONDS. A target named N (or N_fuzz)
# starts from the seeds in fuzz/corpus/N/, copied to build-fuzz/corpus/N/ so
# that what the fuzzer adds never lands in the repository. Exits non-zero on
# any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: tools/fuzz.sh SECONDS}
dir=build-fuzz

if [ ! -f fuzz/CMakeLists.txt ]; then
  echo "fuzz: no fuzz targets yet (fuzz/CMakeLists.txt is missing); nothing to run"
  exit 0
fi

tools/deps.sh clang libclang-rt-dev jq

# The CMake file API tells which executables the fuzz/ folder defines, so new
# targets are picked up without editing this script.
mkdir -p "$dir/.cmake/api/v1/query"
touch "$dir/.cmake/api/v1/query/codemodel-v2"

# Coverage instrumentation and ASan/UBSan also for whatever core code a target
# links rather than compiles itself, so the fuzzer is guided through it too.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DHVCORE_SANITIZE=address,undefined \
  -DHVCORE_FUZZ=ON -DHVCORE_TESTS=OFF -DHVCORE_BENCH=OFF >/dev/null

# name<TAB>artifact of every executable defined under fuzz/
reply="$dir/.cmake/api/v1/reply"
index=$(find "$reply" -name "index-*.json" | sort | tail -n1)  # the newest reply
codemodel=$(jq -r '.reply["codemodel-v2"].jsonFile' "$index")
mapfile -t targets < <(
  jq -r '.configurations[0].targets[].jsonFile' "$reply/$codemodel" | while read -r t; do
    jq -r 'select(.type == "EXECUTABLE" and (.paths.source | test("^fuzz(/|$)")))
           | "\(.name)\t\(.artifacts[0].path)"' "$reply/$t"
  done)

if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: fuzz/ defines no executables; nothing to run"
  exit 0
fi

jobs=$(nproc 2>/dev/null || echo 2)
# Only the fuzz targets and what they need, and the lock check: clang's
# thread-safety analysis over the core and the test kit, where a breach of a
# lock contract is a build error (README, "Threads and locks").
cmake --build "$dir" -j"$jobs" --target lock_check "${targets[@]%%$'\t'*}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# A fuzzer uses one core: as many run side by side as there are cores, each
# for the full SECONDS, its output kept apart and printed when it ends.
running=() failed=()
finish_oldest() {
  local entry=${running[0]} rc=0
  running=("${running[@]:1}")
  wait "${entry%%:*}" || rc=$?
  cat "$dir/logs/${entry#*:}.log"
  if [ $rc -ne 0 ]; then failed+=("${entry#*:}"); fi
}
mkdir -p "$dir/logs"

for target in "${targets[@]}"; do
  name=${target%%$'\t'*}
  bin=${target#*$'\t'}
  case "$bin" in /*) ;; *) bin="$PWD/$dir/$bin" ;; esac
  corpus="$PWD/$dir/corpus/$name"
  artifacts="$PWD/$dir/artifacts/$name"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts"
  # Seeds of xml_fuzz live in fuzz/corpus/xml_fuzz/ or fuzz/corpus/xml/.
  for seeds in "fuzz/corpus/$name" "fuzz/corpus/${name%_fuzz}"; do
    if [ -d "$seeds" ]; then
      cp -R "$seeds/." "$corpus/"
      break
    fi
  done
  extra=()
  for dict in "fuzz/$name.dict" "fuzz/${name%_fuzz}.dict"; do
    if [ -f "$dict" ]; then extra+=("-dict=$PWD/$dict"); break; fi
  done
  echo "fuzz: $name for ${seconds}s from $(find "$corpus" -type f | wc -l) seeds"
  # A hang is a finding too: report an input that runs for 10 s.
  "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${extra[@]}" "$corpus" >"$dir/logs/$name.log" 2>&1 &
  running+=("$!:$name")
  if [ ${#running[@]} -ge "$jobs" ]; then finish_oldest; fi
done
while [ ${#running[@]} -gt 0 ]; do finish_oldest; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $dir/artifacts/)"
  exit 1
fi
