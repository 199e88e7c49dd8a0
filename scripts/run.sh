#!/usr/bin/env bash
# Builds ZELK and runs its main job:
#   1. builds the plug-in (and the tools),
#   2. installs ZELK.vst3 into ~/.vst3, where VST3 hosts on Linux look for it,
#   3. renders the demo DI recording through the installed plug-in with
#      zelk-host: the demo model in "NAM_A" and the spring reverb on.
# It also renders the demo through the model alone with zelk-render.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"

bash scripts/deps.sh

echo "== build"
# The installed module is an optimised build without debug information; the
# sanitizer and Debug builds of scripts/test.sh keep theirs.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "== install the plug-in"
# The bundle of this build type: a folder that once held another one may still
# hold its bundle too.
bundle="$build/plugin/ZELK_artefacts/Release/VST3/ZELK.vst3"
if [ ! -d "$bundle" ]; then
    echo "ZELK.vst3 was not built" >&2
    exit 1
fi
vst3_dir="$HOME/.vst3"
mkdir -p "$vst3_dir"
rm -rf "$vst3_dir/ZELK.vst3"
cp -R "$bundle" "$vst3_dir/"
installed="$vst3_dir/ZELK.vst3"

echo "== render the demo"
demo="$build/demo"
"$build/tools/zelk-make-demo" "$demo" >/dev/null
"$build/tools/zelk-render" "$demo/demo-cabinet.nam" "$demo/demo-di.wav" "$demo/demo-rendered.wav"
"$build/tools/zelk-host" --plugin "$installed" \
    --model "NAM_A=$demo/demo-cabinet.nam" --set springon=1 \
    "$demo/demo-di.wav" "$demo/demo-zelk.wav"

echo "Demo input:        $demo/demo-di.wav"
echo "Demo model:        $demo/demo-cabinet.nam"
echo "Model alone:       $demo/demo-rendered.wav"
echo "Through ZELK.vst3: $demo/demo-zelk.wav (amp A with the demo model, spring reverb on)"
echo "Plug-in installed: $installed ($(du -sh "$installed" | cut -f1))"
echo "Presets folder:    $HOME/.config/Vornle/ZELK/Presets"
