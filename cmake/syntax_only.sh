#!/bin/sh
# Compiler launcher of the lock check: runs the compile command (which has
# -fsyntax-only) and, when it succeeds, leaves an empty file where its -o
# names the object, for the build tool to date.
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
"$@" || exit
[ -z "$out" ] || : >"$out"
