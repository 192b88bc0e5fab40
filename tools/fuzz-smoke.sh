#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (ASan+UBSan) in
# build-fuzz and runs each for a few seconds (FUZZ_SECONDS, default 5).
# Exits non-zero when a target fails to build or finds a crash; the input
# that crashed is left in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-5}
jobs=${FUZZ_JOBS:-3}

# -Wshadow=local is a gcc option: clang would warn about it on every file.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVAV_BUILD_FUZZ=ON -DVAV_BUILD_TESTS=OFF -DVAV_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVAV_SANITIZE=address \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -Wno-unknown-warning-option" >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz/all

mkdir -p build-fuzz/crashes
status=0
found=0
while IFS= read -r target; do
  found=1
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds=()
  src_dir="fuzz/${name#fuzz_}/seeds"
  [ -d "$src_dir" ] && seeds+=("$src_dir")
  echo "== $name (${seconds}s)"
  if ! UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="build-fuzz/crashes/$name-" -print_final_stats=1 "$corpus" "${seeds[@]}" \
      >"build-fuzz/$name.log" 2>&1; then
    echo "$name FAILED (see build-fuzz/$name.log)"
    tail -n 40 "build-fuzz/$name.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units" "build-fuzz/$name.log" || true
  fi
  rm -rf "$corpus"
done < <(find build-fuzz/fuzz -mindepth 2 -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort)
[ "$found" = 1 ] || { echo "no fuzz targets built"; exit 1; }
exit $status
