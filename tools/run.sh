#!/usr/bin/env bash
# Builds hvcore, lays out a demo installation under build/demo and runs the
# core there in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target hvcore

demo=build/demo
mkdir -p "$demo/plugins" "$demo/protected-plugins" "$demo/scripts"
cp build/hvcore "$demo/hvcore"
# Sample plugins, when they have been built.
for so in build/plugins/*.so; do
  [ -e "$so" ] && cp "$so" "$demo/plugins/"
done
cat > "$demo/scripts/get_id.sh" <<'SH'
#!/bin/sh
# Demo machine identifier: a stable id for this box.
cat /etc/machine-id 2>/dev/null || hostname
SH
chmod +x "$demo/scripts/get_id.sh"

cd "$demo"
echo "run: starting hvcore in $(pwd); Ctrl-C stops it"
exec ./hvcore "$@"
