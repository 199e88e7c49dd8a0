#!/usr/bin/env bash
# Builds and runs every test:
#   1. the engine tests under AddressSanitizer and UndefinedBehaviorSanitizer,
#      then once more in a build that forces the baseline (non-AVX2) kernels,
#   2. the threaded processor and tuner tests under ThreadSanitizer,
#   3. the editor tests in a Debug build, where JUCE's assertions and leak
#      detector fail a test,
#   4. the model-file fuzzer and the saved-state fuzzer (clang, libFuzzer),
#      each: its generated seeds, a replay of its saved corpus and of every
#      reproducer, then 60 s of fuzzing,
#   5. the whole suite in the Release build that scripts/run.sh installs (its
#      CTest summary closes the run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/deps.sh

configure() { # dir, extra cmake args... (RelWithDebInfo unless they name a build type)
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# Any sanitizer report fails the run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

source scripts/display.sh

echo "== engine tests with AddressSanitizer and UndefinedBehaviorSanitizer"
configure build-asan -DZELK_ENGINE_ONLY=ON -DZELK_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs" -L engine)

echo "== engine tests on the baseline kernels"
configure build-baseline -DZELK_ENGINE_ONLY=ON -DZELK_BASELINE_KERNELS=ON
cmake --build build-baseline -j "$jobs" --target zelk_engine_tests zelk-architectures
(cd build-baseline && ctest --output-on-failure -j "$jobs" -L engine)

if compgen -G "tests/processor/*.cpp" >/dev/null || compgen -G "tests/tuner/*.cpp" >/dev/null; then
    echo "== processor and tuner tests with ThreadSanitizer"
    configure build-tsan -DZELK_SANITIZE=thread
    targets=()
    compgen -G "tests/processor/*.cpp" >/dev/null && targets+=(zelk_processor_tests)
    compgen -G "tests/tuner/*.cpp" >/dev/null && targets+=(zelk_tuner_tests)
    cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
    # Some of these tests keep real time (the tuner's pace, restores from a
    # slow file), which ThreadSanitizer slows several-fold: as in the last
    # stage, a test that fails is run once more before it counts as failed.
    (cd build-tsan && ctest --output-on-failure -j "$jobs" -L 'processor|tuner' --repeat until-pass:2)
fi

if compgen -G "tests/editor/*.cpp" >/dev/null; then
    echo "== editor tests in a Debug build"
    configure build-debug -DCMAKE_BUILD_TYPE=Debug
    cmake --build build-debug -j "$jobs" --target zelk_editor_tests zelk-snapshot
    # As in the final stage: the windowed tests share one X server, and a test
    # that fails is run once more before it counts as failed.
    (cd build-debug && ctest --output-on-failure -j "$jobs" -L editor --repeat until-pass:2)
fi

echo "== model-file fuzzer with AddressSanitizer and UndefinedBehaviorSanitizer"
configure build-fuzz -DZELK_ENGINE_ONLY=ON -DZELK_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j "$jobs" --target zelk-fuzz-model zelk-fuzz-seeds
(cd build-fuzz && ctest --output-on-failure -L fuzz)

echo "== saved-state fuzzer with AddressSanitizer and UndefinedBehaviorSanitizer"
configure build-fuzz-state -DZELK_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz-state -j "$jobs" --target zelk-fuzz-state zelk-fuzz-state-seeds
(cd build-fuzz-state && ctest --output-on-failure -L fuzz)

echo "== all tests"
# The same optimised build that scripts/run.sh installs, so the hosted tests
# load the module users get.
configure build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
# The windowed editor tests share one X server while CTest runs suites side by
# side; a test that fails is run once more before it counts as failed.
(cd build && ctest --output-on-failure -j "$jobs" --repeat until-pass:2)
