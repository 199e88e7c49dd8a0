#!/usr/bin/env bash
# Renders a saved Ardour session that holds ZELK with Ardour's headless
# exporter, several times, and checks that every export plays the model from
# its first frame.
#
#     tools/ardour-export-check.sh BUNDLE [RUNS] [WORK_DIR]
#
# BUNDLE    the ZELK.vst3 to check (e.g. build/plugin/ZELK_artefacts/Release/VST3/ZELK.vst3)
# RUNS      the number of exports (default 40)
# WORK_DIR  where the session, the exports and Ardour's own settings go
#           (default: a new folder under /tmp); kept for inspection
#
# The session: one mono track with the demo DI recording, ZELK on it with a
# WaveNet of 16 + 8 channels and 20 layers in "NAM_A" (a model that takes tens
# of milliseconds to build), a 2 s range. Each export (ardour7-export, float
# WAV) is compared sample by sample with zelk-host rendering the same state
# through the same bundle. Ardour runs the plug-in on silence for a while before
# the first exported frame, so the input zelk-host renders starts with 1 s of
# silence and the comparison skips it.
#
# Prints, per export, the frames of silence at its start and whether it equals
# zelk-host's rendering, then a summary. Exits 1 when any export differs.
#
# Needs Ardour 7 (Debian package "ardour"), python3, and zelk-host and
# zelk-make-demo from the build that holds BUNDLE (or $ZELK_HOST and
# $ZELK_MAKE_DEMO). Ardour runs with HOME set to WORK_DIR/home and its VST3 path
# set to WORK_DIR/vst3, so the user's ~/.vst3 and Ardour settings are never
# read or written. Nothing of the project's test run depends on this script.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUNDLE [RUNS] [WORK_DIR]" >&2
    exit 2
fi

bundle=$(realpath "$1")
runs=${2:-40}
if [ $# -ge 3 ]; then
    mkdir -p "$3"
    work=$(realpath "$3")
else
    work=$(mktemp -d /tmp/zelk-ardour-check.XXXXXX)
fi

# build/plugin/ZELK_artefacts/<type>/VST3/ZELK.vst3 -> build
build=$(realpath -m "$bundle/../../../../..")
zelk_host=${ZELK_HOST:-$build/tools/zelk-host}
make_demo=${ZELK_MAKE_DEMO:-$build/tools/zelk-make-demo}

[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number: $runs" >&2; exit 2; }
[ -f "$bundle/Contents/x86_64-linux/ZELK.so" ] || { echo "not a ZELK bundle: $bundle" >&2; exit 2; }
[ -x "$zelk_host" ] || { echo "zelk-host not found: $zelk_host (set ZELK_HOST)" >&2; exit 2; }
[ -x "$make_demo" ] || { echo "zelk-make-demo not found: $make_demo (set ZELK_MAKE_DEMO)" >&2; exit 2; }
for program in ardour7-export ardour7-lua python3; do
    command -v "$program" >/dev/null || { echo "$program not found (apt-get install -y ardour python3)" >&2; exit 2; }
done
scanner=/usr/lib/ardour7/ardour-vst3-scanner
[ -x "$scanner" ] || { echo "Ardour's VST3 scanner not found: $scanner" >&2; exit 2; }

# Debian's Ardour 7.3 corrupts its heap in exports on CPUs with AVX-512 unless
# its denormal and SIMD flags are set by hand.
export ARDOUR_FPU_FLAGS=95
export HOME="$work/home"
export VST3_PATH="$work/vst3"

rm -rf "$work/vst3" "$work/session" "$work/exports" "$work/demo"
mkdir -p "$HOME" "$VST3_PATH" "$work/exports"

echo "== $bundle"
cp -R "$bundle" "$VST3_PATH/ZELK.vst3"
# Ardour uses its scan cache only when the cache file is newer than the bundle,
# in whole seconds: the copy is dated back so that a scan in the same second
# still counts.
find "$VST3_PATH/ZELK.vst3" -exec touch -h -d "@$(($(date +%s) - 2))" {} +
LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -f -q "$VST3_PATH/ZELK.vst3"

helper="$work/check-helper.py"
cat > "$helper" <<'PYTHON'
"""model OUT | session FILE DI MODEL SECONDS STATE_OUT | pad DI OUT SECONDS | compare EXPORT REFERENCE SKIP"""
import base64, json, os, random, re, shutil, struct, sys, wave

SUPERCLOCK = 282240000  # Ardour 7's time unit: ticks per second


def write_model(out):
    """A WaveNet of two arrays of ten layers (dilations 1 ... 512, kernel 3,
    Tanh), 16 then 8 channels, head sizes 8 and 1, random weights."""
    def array(inputs, channels, head, head_bias):
        return {"input_size": inputs, "condition_size": 1, "channels": channels, "kernel_size": 3,
                "dilations": [2 ** i for i in range(10)], "activation": "Tanh", "gated": False,
                "head_size": head, "head_bias": head_bias}

    def array_weights(inputs, channels, head, head_bias, layers=10, kernel=3):
        per_layer = kernel * channels * channels + channels + channels + channels * channels + channels
        return inputs * channels + layers * per_layer + channels * head + (head if head_bias else 0)

    count = array_weights(1, 16, 8, False) + array_weights(16, 8, 1, True) + 1
    rng = random.Random(1)
    weights = [rng.uniform(-0.2, 0.2) for _ in range(count - 1)] + [0.02]  # the last one is the head scale
    model = {"version": "0.5.4", "architecture": "WaveNet", "sample_rate": 48000.0, "weights": weights,
             "config": {"layers": [array(1, 16, 8, False), array(16, 8, 1, True)], "head_scale": 0.02}}
    with open(out, "w") as f:
        json.dump(model, f)


def set_zelk_chunk(chunk, model, state_out):
    """The plug-in's VST3 state as Ardour keeps it (a preset stream: header,
    chunks, chunk list) with "NAM_A" naming the model; its state text goes to
    state_out for zelk-host."""
    data = base64.b64decode(chunk)
    assert data[:4] == b"VST3", "not a VST3 state"
    list_at = struct.unpack("<q", data[40:48])[0]
    assert data[list_at:list_at + 4] == b"List"
    count = struct.unpack("<i", data[list_at + 4:list_at + 8])[0]
    out, chunks = bytearray(data[:48]), []
    for i in range(count):
        at = list_at + 8 + 20 * i
        cid, (offset, size) = data[at:at + 4], struct.unpack("<qq", data[at + 4:at + 20])
        body = data[offset:offset + size]
        if cid == b"Comp":
            assert body[:4] == b"VC2!", "not ZELK's state"
            length = struct.unpack("<I", body[4:8])[0]
            text = body[8:8 + length].decode().rstrip("\0")
            text, n = re.subn(r'<NAM_A path="[^"]*"/>', '<NAM_A path="%s"/>' % model, text)
            assert n == 1, "no NAM_A slot in the state"
            with open(state_out, "w") as f:
                f.write(text)
            encoded = text.encode() + b"\0"
            body = b"VC2!" + struct.pack("<I", len(encoded)) + encoded + body[8 + length:]
        chunks.append((cid, len(out), len(body)))
        out += body
    list_at = len(out)
    out += b"List" + struct.pack("<i", len(chunks))
    for cid, offset, size in chunks:
        out += cid + struct.pack("<qq", offset, size)
    out[40:48] = struct.pack("<q", list_at)
    return base64.b64encode(bytes(out)).decode()


def patch_session(path, di, model, seconds, state_out):
    """Puts DI on the track from 0, sets the session range, bypasses the track's
    panner (its two channels reach the master bus as they are) and points
    ZELK's "NAM_A" at the model."""
    folder = os.path.dirname(os.path.abspath(path))
    audio = os.path.join(folder, "interchange", os.path.basename(folder), "audiofiles")
    shutil.copy(di, os.path.join(audio, "di.wav"))
    with wave.open(di) as w:
        assert w.getnchannels() == 1 and w.getframerate() == 48000, "the DI must be mono at 48 kHz"
        length = w.getnframes() * SUPERCLOCK // 48000
    with open(path) as f:
        text = f.read()
    counter = re.search(r'id-counter="(\d+)"', text)
    source, whole, region, location = (int(counter.group(1)) + i for i in range(4))
    text = text.replace(counter.group(0), 'id-counter="%d"' % (source + 10), 1)
    region_attributes = (
        'muted="0" opaque="1" locked="0" video-locked="0" automatic="0" import="0" external="0" sync-marked="0" '
        'left-of-split="0" right-of-split="0" hidden="0" position-locked="0" valid-transients="0" start="a0" '
        'length="a%d@a0" sync-position="a0" ancestral-start="a0" ancestral-length="a0@a0" stretch="1" shift="1" '
        'layering-index="0" tags="" contents="1" envelope-active="0" default-fade-in="0" default-fade-out="0" '
        'fade-in-active="0" fade-out-active="0" scale-amplitude="1" type="audio" first-edit="nothing" '
        'source-0="%d" master-source-0="%d" channels="1"' % (length, source, source))
    edits = [
        ("<Sources/>", '<Sources>\n    <Source name="di.wav" type="audio" flags="" id="%d" natural-position="a0" '
                       'captured-for="" channel="0" origin="" gain="1"/>\n  </Sources>' % source),
        ("<Regions/>", '<Regions>\n    <Region name="di" whole-file="1" id="%d" %s/>\n  </Regions>'
                       % (whole, region_attributes)),
        ("<Locations/>", '<Locations>\n    <Location id="%d" name="session" start="a0" end="a%d" '
                         'flags="IsSessionRange" locked="0" timestamp="0" cue="0"/>\n  </Locations>'
                         % (location, int(seconds * SUPERCLOCK))),
    ]
    for old, new in edits:
        assert text.count(old) == 1, "unexpected session file: " + old
        text = text.replace(old, new)
    text, n = re.subn(r'(<Playlist id="\d+" name="[^"]*" type="audio"[^>]*?)/>',
                      lambda m: m.group(1) + '>\n      <Region name="di.1" whole-file="0" id="%d" %s/>\n    </Playlist>'
                      % (region, region_attributes), text)
    assert n == 1, "expected one empty audio playlist"
    text = text.replace('<PannerShell bypassed="0"', '<PannerShell bypassed="1"')
    text, n = re.subn(r"<chunk>(.*?)</chunk>", lambda m: "<chunk>%s</chunk>" % set_zelk_chunk(m.group(1), model, state_out),
                      text, flags=re.S)
    assert n == 1, "expected one plug-in state in the session"
    with open(path, "w") as f:
        f.write(text)


def pad(di, out, seconds):
    """A stereo copy of the mono DI (left; the right channel silent, as Ardour
    feeds ZELK's second input), after `seconds` of silence."""
    with wave.open(di) as w:
        width, rate, frames = w.getsampwidth(), w.getframerate(), w.readframes(w.getnframes())
    silence = b"\0" * width
    stereo = bytearray(silence * 2 * int(seconds * rate))
    for i in range(0, len(frames), width):
        stereo += frames[i:i + width] + silence
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes(stereo))


def read_float_wav(path):
    """(channels, interleaved samples) of a 32-bit float WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path + ": not a WAV file"
    at, channels, samples = 12, None, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if cid == b"fmt ":
            tag, channels = struct.unpack("<HH", body[:4])
            bits = struct.unpack("<H", body[14:16])[0]
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
            assert tag == 3 and bits == 32, path + ": not 32-bit float"
        elif cid == b"data":
            samples = struct.unpack("<%df" % (len(body) // 4), body[:len(body) // 4 * 4])
        at += 8 + size + (size & 1)
    assert channels and samples is not None, path + ": no audio"
    return channels, samples


def compare(export, reference, skip_seconds):
    channels, e = read_float_wav(export)
    ref_channels, r = read_float_wav(reference)
    assert channels == ref_channels, "channel counts differ"
    r = r[int(skip_seconds * 48000) * channels:]
    assert len(r) >= len(e), "the reference is shorter than the export"
    frames = len(e) // channels
    silent = next((i // channels for i, v in enumerate(e) if v != 0.0), frames)
    differing = [i for i in range(len(e)) if e[i] != r[i]]
    largest = max((abs(e[i] - r[i]) for i in differing), default=0.0)
    settled = differing[-1] // channels + 1 if differing else 0
    print("frames=%d silent_start=%d all_silent=%d max_abs_diff=%.6g settled_at=%d"
          % (frames, silent, int(silent == frames), largest, settled))


command, args = sys.argv[1], sys.argv[2:]
if command == "model":
    write_model(*args)
elif command == "session":
    patch_session(args[0], args[1], args[2], float(args[3]), args[4])
elif command == "pad":
    pad(args[0], args[1], float(args[2]))
elif command == "compare":
    compare(args[0], args[1], float(args[2]))
else:
    sys.exit(__doc__)
PYTHON

cat > "$work/new-session.lua" <<'LUA'
-- ardour7-lua new-session.lua DIR NAME: a 48 kHz session with one mono track
-- "DI" (two outputs) and ZELK on it, saved.
local dir, name = arg[1], arg[2]
assert (AudioEngine:set_backend ("None (Dummy)", "", ""), "no Dummy backend")
assert (create_session (dir, name, 48000), "cannot create the session")
local track = Session:new_audio_track (1, 2, nil, 1, "DI", -1, ARDOUR.TrackMode.Normal, true):front ()
local zelk = ARDOUR.LuaAPI.new_plugin (Session, "ZELK", ARDOUR.PluginType.VST3, "")
assert (not zelk:isnil (), "ZELK is not among the scanned VST3 plug-ins")
assert (track:add_processor_by_index (zelk, 0, nil, true) == 0, "cannot insert ZELK")
Session:save_state ("", false, false, false, false, false)
close_session ()
LUA

seconds=2
session="$work/session/zelk-check"
python3 "$helper" model "$work/standard.nam"
"$make_demo" "$work/demo" >/dev/null
ardour7-lua "$work/new-session.lua" "$session" zelk-check > "$work/new-session.log" 2>&1 \
    || { cat "$work/new-session.log" >&2; exit 1; }
python3 "$helper" session "$session/zelk-check.ardour" "$work/demo/demo-di.wav" "$work/standard.nam" "$seconds" "$work/state.xml"

python3 "$helper" pad "$work/demo/demo-di.wav" "$work/di-after-silence.wav" 1
"$zelk_host" --plugin "$VST3_PATH/ZELK.vst3" --state "$work/state.xml" "$work/di-after-silence.wav" "$work/reference.wav"

silent=0 whole=0 same=0 failed=0
silent_frames=()
for i in $(seq 1 "$runs"); do
    out="$work/exports/export-$i.wav"
    # Ardour 7.3's exporter now and then never returns from starting the
    # export (its butler thread stuck): such a run is counted, not waited for.
    status=0
    timeout -k 10 120 ardour7-export -b float -o "$out" "$session" zelk-check > "$work/exports/export-$i.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || [ ! -s "$out" ]; then
        reason="exit status $status"
        if [ "$status" -eq 124 ]; then reason="timed out after 120 s"; fi
        echo "export $i: failed, $reason (see $work/exports/export-$i.log)"
        failed=$((failed + 1))
        continue
    fi
    result=$(python3 "$helper" compare "$out" "$work/reference.wav" 1)
    echo "export $i: $result"
    frames=$(sed -E 's/.*silent_start=([0-9]+).*/\1/' <<< "$result")
    if [ "$frames" -gt 0 ]; then
        silent=$((silent + 1))
        silent_frames+=("$frames")
    fi
    if [[ "$result" == *"all_silent=1"* ]]; then whole=$((whole + 1)); fi
    if [[ "$result" == *"settled_at=0" ]]; then same=$((same + 1)); fi
done

exported=$((runs - failed))
echo "silent start: $silent of $exported exports${silent_frames[*]:+ (frames: ${silent_frames[*]})}; all silent: $whole"
echo "equal to zelk-host: $same of $exported; failed exports: $failed"
echo "(session, exports and logs in $work)"
[ "$same" -eq "$runs" ]
