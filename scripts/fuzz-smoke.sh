#!/usr/bin/env bash
# A short run of every fuzz target on its seed corpus, all at once, for CI:
# the caption reader, the caption editor's box walks, the movie reader, the
# decoder and the player's movie inspection.  Each runs SECONDS (default 60);
# a crash, a leak or a time-out of any of them fails the run, and its input is
# left in build-fuzz/smoke/<target>/ as crash-*, leak-* or timeout-*.
#   scripts/fuzz-smoke.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
JOBS=${JOBS:-$(nproc)}
ROOT=$(pwd)
OUT=$ROOT/build-fuzz
SMOKE=$OUT/smoke
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The three targets that CMake builds with clang.
CC=clang CXX=clang++ cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVY_ONLY="platform;common;container;outside/qpl;outside/mp3dec;audio;decoder;player;data" >/dev/null
cmake --build "$OUT" -j "$JOBS" --target boxwell_fuzz_read vidmelt_fuzz plyra_fuzz_inspect

# Seed corpora, each in a fresh folder (the grown corpora of longer runs stay
# where the fuzz scripts keep them).
rm -rf "$SMOKE"
for t in cuml movie-boxes boxwell vidmelt plyra; do mkdir -p "$SMOKE/$t/corpus"; done
cp captioner/model/fuzz/corpus/* "$SMOKE/cuml/corpus/"
cp captioner/core/fuzz/corpus/* "$SMOKE/movie-boxes/corpus/"
for t in boxwell plyra; do
  cp captioner/core/fuzz/corpus/*.qvz "$SMOKE/$t/corpus/"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32:rate=15 -f lavfi -i sine=duration=1 \
    -t 1 -c:v mpeg4 -threads 1 -c:a aac -f mp4 "$SMOKE/$t/corpus/seed.mp4"
done
for o in "-g 1 -q:v 2" "-g 5 -q:v 8" "-g 5 -q:v 4 -flags +mv4" "-g 5 -q:v 31"; do
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32:rate=15 -c:v mpeg4 -threads 1 $o \
    -frames:v 6 -f m4v "$SMOKE/vidmelt/corpus/seed_$(echo "$o" | md5sum | cut -c1-8).m4v"
done

# The two caption targets, built by their own scripts.
scripts/fuzz-cuml.sh --build &
scripts/fuzz-movie-boxes.sh --build &
wait -n && wait -n

# name, binary, options; every run in its own folder, all at once.
run() {
  local name=$1 bin=$2
  shift 2
  (cd "$SMOKE/$name" &&
    "$bin" -max_total_time="$SECONDS_TO_RUN" -print_final_stats=1 -rss_limit_mb=2048 "$@" corpus \
      >run.log 2>&1)
}
declare -A pids
run cuml "$OUT/cuml_reader_fuzz" -dict="$ROOT/captioner/model/fuzz/cuml.dict" -timeout=2 -max_len=8192 &
pids[cuml]=$!
run movie-boxes "$OUT/movie_boxes_fuzz" -timeout=5 -max_len=65536 &
pids[movie-boxes]=$!
run boxwell "$OUT/bin/boxwell_fuzz_read" -timeout=10 -max_len=65536 &
pids[boxwell]=$!
run vidmelt "$OUT/bin/vidmelt_fuzz" -timeout=10 -max_len=20000 &
pids[vidmelt]=$!
run plyra "$OUT/bin/plyra_fuzz_inspect" -timeout=10 -max_len=65536 &
pids[plyra]=$!

failed=0
for name in "${!pids[@]}"; do
  if wait "${pids[$name]}"; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$SMOKE/$name/run.log" || echo done)"
  else
    failed=1
    echo "fuzz $name FAILED (log and input in $SMOKE/$name):"
    grep -A30 -m1 "ERROR:\|==ERROR\|deadly signal\|Timeout\|runtime error" "$SMOKE/$name/run.log" || tail -30 "$SMOKE/$name/run.log"
  fi
done
exit $failed
