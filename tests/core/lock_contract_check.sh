#!/usr/bin/env bash
# Shows that the lock check catches breaches: compiles the fixture with clang's
# thread-safety analysis as errors, once as it is (it must compile) and once
# with LOCK_BREACH defined, where exactly the lines commented "breach:" must be
# reported, each as a thread-safety error, and nothing else.
#   lock_contract_check.sh <clang++> <fixture.cpp> <compiler flags>...
set -uo pipefail
cxx=$1
source=$2
shift 2

if ! out=$("$cxx" -fsyntax-only "$@" "$source" 2>&1); then
  printf 'lock check: the fixture without breaches does not compile cleanly:\n%s\n' "$out"
  exit 1
fi

if out=$("$cxx" -fsyntax-only "$@" -DLOCK_BREACH "$source" 2>&1); then
  printf 'lock check: the deliberate breaches compiled without an error:\n%s\n' "$out"
  exit 1
fi

file=$(basename "$source")
expected=$(grep -n '// breach:' "$source" | cut -d: -f1 | sort -n | tr '\n' ' ')
caught=$(grep -E "$file:[0-9]+:[0-9]+: error: .*\[-Werror,-Wthread-safety" <<<"$out" |
  sed -E "s/.*$file:([0-9]+):.*/\1/" | sort -nu | tr '\n' ' ')
errors=$(grep -c ': error: ' <<<"$out")
checked=$(grep -c ': error: .*\[-Werror,-Wthread-safety' <<<"$out")

if [ "$expected" != "$caught" ] || [ "$errors" != "$checked" ]; then
  printf 'lock check: breaches on lines %s, thread-safety errors on lines %s (%s of %s errors):\n%s\n' \
    "$expected" "$caught" "$checked" "$errors" "$out"
  exit 1
fi
echo "lock check: every breach caught (lines $expected)"
