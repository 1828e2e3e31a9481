#!/usr/bin/env bash
# Builds the libFuzzer target over the caption editor's movie pre-check and
# caption box insertion with clang under ASan and UBSan and runs it (CI runs
# every target briefly: scripts/fuzz-smoke.sh).
#   scripts/fuzz-movie-boxes.sh [--build] [seconds]      (default 600)
# The build and the grown corpus live in build-fuzz/; a crash leaves its input
# there as crash-* (re-run it with build-fuzz/movie_boxes_fuzz FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
# --build: only build the target (build-fuzz/movie_boxes_fuzz), for the CI smoke run.
BUILD_ONLY=0
if [ "${1:-}" = "--build" ]; then BUILD_ONLY=1; shift; fi
SECONDS_TO_RUN=${1:-600}
OUT=build-fuzz
mkdir -p "$OUT/movie-corpus"
cp -n captioner/core/fuzz/corpus/* "$OUT/movie-corpus/" 2>/dev/null || true
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iplatform/include -Icaptioner/model/include -Icaptioner/core/include \
  captioner/core/fuzz/movie_boxes_fuzz.cpp captioner/core/src/movie_check.cpp captioner/core/src/caption_output.cpp \
  captioner/model/src/*.cpp platform/src/replace_file.cpp platform/src/tempfile.cpp platform/src/codepage.cpp \
  -o "$OUT/movie_boxes_fuzz"
[ "$BUILD_ONLY" = 1 ] && exit 0
cd "$OUT"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ./movie_boxes_fuzz -timeout=5 -max_len=65536 \
  -max_total_time="$SECONDS_TO_RUN" -print_final_stats=1 movie-corpus
