#!/usr/bin/env bash
# The fuzzers' CTest stages (tests/fuzz/CMakeLists.txt):
#   run-fuzz.sh HARNESS SEED_TOOL WORK_DIR seeds|replay|run [SECONDS]
# seeds  writes the generated seed files into WORK_DIR/seeds;
# replay runs every reproducer (tests/fuzz/regressions/), the saved corpus
#        (tests/fuzz/corpus/) and the seeds once each;
# run    fuzzes for SECONDS (default 60) from the seeds and the saved corpus,
#        with the dictionary (tests/fuzz/model.dict); new inputs go to
#        WORK_DIR/new, findings to WORK_DIR/artifacts.
# Either fails on a crash, a sanitizer report, an input that takes over 10 s
# or memory above 2 GB.
# Another harness names its own folders of reproducers and corpus, in that
# order, in ZELK_FUZZ_SAVED (e.g. state-regressions:state-corpus) and its
# dictionary in ZELK_FUZZ_DICT.
set -euo pipefail
harness=$1 seed_tool=$2 work=$3 stage=$4 seconds=${5:-60}
here=$(cd "$(dirname "$0")" && pwd)
IFS=: read -r regressions corpus <<< "${ZELK_FUZZ_SAVED:-regressions:corpus}"
dict=${ZELK_FUZZ_DICT:-model.dict}

export ASAN_OPTIONS=abort_on_error=1:halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

limits=(-timeout=10 -rss_limit_mb=2048)

# The saved folders that exist (git keeps no empty folder).
saved() {
    for d in "$@"; do
        [ -d "$here/$d" ] && echo "$here/$d"
    done
    return 0
}

case $stage in
    seeds)
        rm -rf "$work/seeds"
        "$seed_tool" "$work/seeds"
        ;;
    replay)
        mkdir -p "$work/artifacts"
        # Reproducers may be large (deep nesting, long strings): never truncate them.
        "$harness" "${limits[@]}" -runs=0 -max_len=4000000 -artifact_prefix="$work/artifacts/" \
            $(saved "$regressions" "$corpus") "$work/seeds"
        ;;
    run)
        rm -rf "$work/new"
        mkdir -p "$work/new" "$work/artifacts"
        "$harness" "${limits[@]}" -max_total_time="$seconds" -seed=1 -dict="$here/$dict" \
            -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
            "$work/new" "$work/seeds" $(saved "$corpus")
        ;;
    *)
        echo "unknown stage $stage" >&2
        exit 2
        ;;
esac
