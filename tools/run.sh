#!/usr/bin/env bash
# Builds hvcore, lays out a demo installation under build/demo and runs the
# core there under the parent simulator hvparent, in the foreground until
# Ctrl-C. Arguments go to hvparent (see build/hvparent --help).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Everything `cmake --install build` installs, the test kit included, so that
# the README's install step works right after this script.
cmake --build build -j"$jobs" --target hvcore hvparent hvinspect LogPI CamSimPI StorePI ViewPI StatusPI \
  hvcore_testkit KitPI

demo=build/demo
mkdir -p "$demo/plugins" "$demo/protected-plugins" "$demo/scripts"
cp build/hvcore "$demo/hvcore"
# The sample plugins: log, camera, storage, viewer, status page.
for so in build/plugins/*.so; do
  [ -e "$so" ] && cp "$so" "$demo/plugins/"
done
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
echo "run: starting hvcore under hvparent in $demo; Ctrl-C stops both"
cd "$demo"
exec ../hvparent --echo "$@" ./hvcore
