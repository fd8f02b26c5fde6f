#!/usr/bin/env bash
# Builds hvcore, lays out a demo installation under build/demo and runs the
# core there under the parent simulator hvparent, in the foreground until
# Ctrl-C. Arguments go to hvparent (see build/hvparent --help).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh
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
cmake --build build -j"$jobs" --target hvcore hvparent LogPI CamSimPI StorePI ViewPI StatusPI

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
