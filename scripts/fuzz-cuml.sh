#!/usr/bin/env bash
# Builds the libFuzzer target over the caption markup reader with clang under
# ASan and UBSan and runs it (CI runs every target briefly: scripts/fuzz-smoke.sh).
#   scripts/fuzz-cuml.sh [--build] [seconds]      (default 600)
# The build and the grown corpus live in build-fuzz/; a crash leaves its input
# there as crash-* (re-run it with build-fuzz/cuml_reader_fuzz FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
# --build: only build the target (build-fuzz/cuml_reader_fuzz), for the CI smoke run.
BUILD_ONLY=0
if [ "${1:-}" = "--build" ]; then BUILD_ONLY=1; shift; fi
SECONDS_TO_RUN=${1:-600}
OUT=build-fuzz
mkdir -p "$OUT/corpus"
cp -n captioner/model/fuzz/corpus/* "$OUT/corpus/" 2>/dev/null || true
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iplatform/include -Icaptioner/model/include \
  captioner/model/fuzz/cuml_reader_fuzz.cpp captioner/model/src/*.cpp platform/src/codepage.cpp \
  -o "$OUT/cuml_reader_fuzz"
[ "$BUILD_ONLY" = 1 ] && exit 0
cd "$OUT"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ./cuml_reader_fuzz -dict=../captioner/model/fuzz/cuml.dict \
  -timeout=2 -max_len=8192 -max_total_time="$SECONDS_TO_RUN" -print_final_stats=1 corpus
