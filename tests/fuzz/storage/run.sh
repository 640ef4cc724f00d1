#!/usr/bin/env bash
# Builds the storage fuzz targets with clang and the sanitizers in <worktree>/build-fuzz, writes a
# starting corpus and runs every target for FUZZ_SECONDS (default 180) seconds.
# Usage: tests/fuzz/storage/run.sh [target-suffix ...]   (NativeProjectJson LegacyProjectJson ... JsonView)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${ORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-180}"
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer -g"

if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_FUZZ=ON -DORVANE_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fi
cmake --build "$build" --target orvane_storage_fuzzers

work="$build/fuzz-storage"
mkdir -p "$work"
seeds="$work/seeds"
if [[ ! -d "$seeds" ]]; then
  ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen "$build/bin/orvane_fuzz_storage_seeds" "$seeds"
fi

declare -A corpus=([NativeProjectJson]=native [LegacyProjectJson]=legacy [VdxContainer]=vdx [ProjectFile]=file [JsonView]=index)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(NativeProjectJson LegacyProjectJson VdxContainer ProjectFile JsonView)
for target in "${targets[@]}"; do
  dir="$work/corpus-$target"
  mkdir -p "$dir" "$work/crashes-$target"
  echo "== $target: ${seconds}s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  QT_QPA_PLATFORM=offscreen TMPDIR="${TMPDIR:-/dev/shm}" \
    "$build/bin/orvane_fuzz_$target" "$dir" "$seeds/${corpus[$target]}" \
    -dict="$root/tests/fuzz/storage/storage.dict" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -max_len=262144 -artifact_prefix="$work/crashes-$target/" -print_final_stats=1
done
