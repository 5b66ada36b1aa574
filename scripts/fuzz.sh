#!/usr/bin/env bash
# Runs one fuzz target for a given time: bash scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]
# (e.g. -fork=2 -ignore_crashes=1 to go on past a known crash). With no arguments, lists the
# targets (tests/fuzz/TARGET.cpp). Builds with clang and libFuzzer in build/fuzz; the corpus grows
# in build/fuzz/corpus/TARGET from the seeds in tests/fuzz/seeds/TARGET, and a crashing input is
# left in build/fuzz/artifacts/TARGET/ (keep it in tests/fuzz/regressions/TARGET/ so that the
# test suite replays it). Not part of CI.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

targets=()
for source in "$top"/tests/fuzz/*.cpp; do
  name="$(basename "$source" .cpp)"
  targets+=("$name")
done

if [ $# -eq 0 ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
target="$1"
seconds="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))
known=0
for name in "${targets[@]}"; do
  if [ "$name" = "$target" ]; then known=1; fi
done
if [ "$known" -eq 0 ]; then
  echo "Unknown target '$target'; the targets are: ${targets[*]}" >&2
  exit 2
fi
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "SECONDS must be a positive whole number." >&2
  exit 2
fi

bash "$top/scripts/deps.sh" --fuzz

build="$top/build/fuzz"
log="$build/build.log"
mkdir -p "$build"
# One build at a time when several targets are started together, two compiler jobs at most.
exec 9>"$build/build.lock"
flock 9
if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
         -DTARN_FUZZ=ON &&
       cmake --build "$build" -j2 --target "fuzz_$target"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "The fuzz build failed (log: $log)." >&2
  exit 1
fi
flock -u 9
exec 9>&-

# Argument vectors stay small; a machine text may hold a few dozen functions; a 100G adapter's
# records (shadow-RAM words, faults, capabilities, options, flash bytes) a few hundred, a 40G one's too.
case "$target" in
  machine_*) max_len=8192 dict=machine ;;
  halv_*) max_len=2048 dict=halv ;;
  brak_*|brakiw_*) max_len=2048 dict=brak ;;
  dravo_ruvik_layout) max_len=12288 dict=dravo ;;
  dravo_rx_writeback) max_len=1048 dict=dravo ;;
  dravo_mbx) max_len=70 dict=dravo ;;
  dravo_vfmbx) max_len=68 dict=dravo ;;
  dravo_tx_offload) max_len=2048 dict=dravo ;;
  dravo_mng_crc) max_len=8196 dict=dravo ;;
  dravo_combo_module) max_len=40964 dict=dravo ;;
  dravo_ruvik_tlv) max_len=4102 dict=dravo ;;
  dravo_ruvik_validate) max_len=1024 dict=dravo ;;
  dravo_*) max_len=2054 dict=dravo ;;
  tamb_flash_modules) max_len=8450 dict=dravo ;;
  tamb_tdr) max_len=64 dict=dravo ;;
  tamb_*) max_len=2052 dict=dravo ;;
  sorn_pfvf) max_len=514 dict=sorn ;;
  sorn_image) max_len=32769 dict=sorn ;;
  sorn_*) max_len=2048 dict=sorn ;;
  korr_rx) max_len=1538 dict=korr ;;
  vesk_*) max_len=1034 dict=vesk ;;
  pell_*) max_len=2080 dict=pell ;;
  halvx_events) max_len=1605 dict=halvx ;;
  emu_store) max_len=65536 dict=store ;;
  *) max_len=4096 dict=argv ;;
esac
corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
# Standard output (the utility's own printing) is closed; the fuzzer reports on standard error.
exec "$build/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -close_fd_mask=1 -print_final_stats=1 \
  -dict="$top/tests/fuzz/dicts/$dict.dict" -artifact_prefix="$artifacts/" "$@" "$corpus" "$top/tests/fuzz/seeds/$target"
