#!/usr/bin/env bash
# Builds the decoder's libFuzzer target with clang and runs it for a bounded
# time (FUZZ_SECONDS, default 60) from the committed seed corpus of real
# events. Fails on a crash, a sanitizer report or a leak; exits 77 (skipped)
# when clang or its fuzzer runtime is missing.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC="$1"
OUT="$2/decoder_fuzz"
SECONDS_TO_RUN="${FUZZ_SECONDS:-60}"
CXX="$(command -v clang++ || command -v clang++-14 || true)"
if [[ -z "$CXX" ]]; then
  echo "run_fuzz: clang++ not found, skipped"
  exit 77
fi
mkdir -p "$OUT/corpus"
HERE="$SRC/tests/platform/binlogclient"
LIB="$SRC/src/platform/binlogclient"
if ! "$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$SRC/src" "$HERE/decoder_fuzz.cpp" "$LIB/decoder.cpp" "$LIB/row_decoder.cpp" "$LIB/collations.cpp" \
    -lfmt -lz -o "$OUT/decoder_fuzz" 2>"$OUT/build.log"; then
  if grep -q "fuzzer" "$OUT/build.log" && grep -qi "cannot find\|no such file" "$OUT/build.log"; then
    echo "run_fuzz: no libFuzzer runtime, skipped"; cat "$OUT/build.log"; exit 77
  fi
  cat "$OUT/build.log"; exit 1
fi
cd "$OUT"
exec ./decoder_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 corpus "$HERE/decoder_fuzz_corpus"
