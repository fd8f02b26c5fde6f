#!/usr/bin/env bash
# Builds hvcore, lays out a demo installation under build/demo and runs the
# core there under the parent simulator hvparent, in the foreground until
# Ctrl-C. Arguments go to hvparent (see build/hvparent --help).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target hvcore hvparent hvinspect LogPI CamSimPI StorePI ViewPI

demo=build/demo
mkdir -p "$demo/plugins" "$demo/protected-plugins" "$demo/scripts"
cp build/hvcore "$demo/hvcore"
# The sample plugins: log, camera, storage, viewer.
for so in build/plugins/*.so; do
  [ -e "$so" ] && cp "$so" "$demo/plugins/"
done
cat > "$demo/scripts/get_id.sh" <<'SH'
#!/bin/sh
# Demo machine identifier: a stable id for this box.
cat /etc/machine-id 2>/dev/null || hostname
SH
chmod +x "$demo/scripts/get_id.sh"

echo "run: starting hvcore under hvparent in $demo; Ctrl-C stops both"
cd "$demo"
exec ../hvparent --echo "$@" ./hvcore
