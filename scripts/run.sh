#!/usr/bin/env bash
# Builds ZELK and runs its main job: renders the demo DI recording through the
# demo model with zelk-render, then says where the rendered WAV is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"

bash scripts/deps.sh

echo "== build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "== render the demo"
demo="$build/demo"
"$build/tools/zelk-make-demo" "$demo" >/dev/null
"$build/tools/zelk-render" "$demo/demo-cabinet.nam" "$demo/demo-di.wav" "$demo/demo-rendered.wav"

echo "Demo input:  $demo/demo-di.wav"
echo "Demo model:  $demo/demo-cabinet.nam"
echo "Rendered:    $demo/demo-rendered.wav"
plugin=$(find "$build" -type d -name 'ZELK.vst3' -print -quit 2>/dev/null || true)
if [ -n "$plugin" ]; then
    echo "Plug-in:     $plugin"
fi
