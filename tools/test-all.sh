#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test suite:
# the optimised build (all tests), an AddressSanitizer+UBSan build (unit tests)
# and a ThreadSanitizer build (the threaded tests).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

tools/install-packages.sh tools/apt-packages-main.txt tools/apt-packages.txt

# Tests are asked for explicitly: a tree configured before (the main job
# turns them off in build/) keeps its cached options otherwise.
configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVAV_WERROR=ON -DVAV_BUILD_TESTS=ON "$@" >/dev/null
}
# A stage that finds no test fails instead of passing empty.
run_tests() { ctest --no-tests=error --output-on-failure -j "$jobs" "$@"; }

echo "== optimised build"
configure build -DCMAKE_BUILD_TYPE=Release -DVAV_BUILD_BENCH=ON
cmake --build build -j "$jobs"
echo "== all tests"
run_tests --test-dir build

echo "== AddressSanitizer+UBSan build: unit tests"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVAV_SANITIZE=address -DVAV_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_tests --test-dir build-asan -L unit

echo "== ThreadSanitizer build: threaded tests"
configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAV_SANITIZE=thread -DVAV_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target threads_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tools/tsan-suppressions.txt" \
  run_tests --test-dir build-tsan -L threads

echo "== fuzz targets: a short run of each"
FUZZ_JOBS=$jobs tools/fuzz-smoke.sh
