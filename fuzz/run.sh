#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and runs each.
#   fuzz/run.sh --merge BUILD_DIR SECONDS   each target SECONDS from fuzz/corpus/<name>/; the new
#                                           inputs that add coverage are merged back into it
#   fuzz/run.sh --check BUILD_DIR SECONDS   the same without touching the corpus; exits 77
#                                           (skipped) where clang or libFuzzer is missing
# Each target prints the code it covered when its corpus was loaded and when it stopped. A
# fuzz/dict/<name>.dict gives a target the words of its format; a "// fuzz-max-len: N" line in
# its source keeps its inputs shorter than the default where each input costs much.
# Targets run side by side, VESK_JOBS at a time (default 2). A crash, leak or sanitizer
# report leaves its input in BUILD_DIR/merge/<name>/ (or check/) and fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="$1" dir="$2" seconds="$3"
jobs=${VESK_JOBS:-2}
# Inputs stay small, so the corpus kept in the tree does too.
max_len=4096

say() { printf '[fuzz] %s\n' "$*" >&2; }

# libFuzzer ships with clang's runtime libraries, a package apart from clang itself.
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  say "clang++ with libFuzzer is not available (packages clang, libclang-rt-dev): fuzz targets not built"
  [ "$mode" = --check ] && exit 77
  exit 1
fi

started=$(date +%s)
cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzz_targets
say "built in $(($(date +%s) - started)) s"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_target() { # run_target <binary>
  local binary="$1" name
  name="$(basename "$binary")"; name="${name#fuzz_}"
  local corpus="$ROOT/fuzz/corpus/$name" work="$dir/${mode#--}/$name"
  rm -rf "$work"; mkdir -p "$work/found" "$corpus"
  local len=$max_len extra=()
  local own_len; own_len=$(grep -m1 -o '^// fuzz-max-len: *[0-9]*' "$ROOT/fuzz/${name}_fuzz.cpp" | grep -o '[0-9]*$' || true)
  [ -n "$own_len" ] && len=$own_len
  [ -f "$ROOT/fuzz/dict/$name.dict" ] && extra+=(-dict="$ROOT/fuzz/dict/$name.dict")
  # New inputs go to the scratch directory, the first one named.
  if ! "$binary" "$work/found" "$corpus" -max_total_time="$seconds" -max_len="$len" -timeout=25 \
       -rss_limit_mb=3072 -artifact_prefix="$work/" -print_final_stats=1 "${extra[@]}" >"$work/log" 2>&1; then
    say "$name: FAILED (input and log in $work/)"
    grep -E "ERROR|SUMMARY|property violated|escaped|Test unit written" "$work/log" | head -8 >&2 || true
    touch "$work/failed"
    return 0
  fi
  local runs; runs=$(grep -o "stat::number_of_executed_units: *[0-9]*" "$work/log" | grep -o "[0-9]*$" || echo "?")
  # Edges covered once the corpus was read, and at the end of the run.
  local start end
  start=$(grep -m1 -o "INITED cov: [0-9]*" "$work/log" | grep -o "[0-9]*$" || echo "?")
  end=$(grep -o "cov: [0-9]*" "$work/log" | tail -1 | grep -o "[0-9]*$" || echo "?")
  runs="$runs inputs run, coverage $start -> $end edges"
  if [ "$mode" = --merge ]; then
    local before; before=$(find "$corpus" -type f | wc -l)
    # Only inputs that reach code none before reached (not merely more often): the corpus stays
    # at a few hundred small files a target.
    "$binary" -merge=1 -use_counters=0 -max_len=$max_len -rss_limit_mb=3072 "$corpus" "$work/found" \
      >"$work/merge.log" 2>&1
    say "$name: $runs, $(($(find "$corpus" -type f | wc -l) - before)) inputs added to fuzz/corpus/$name"
  else
    say "$name: $runs"
  fi
}

for source in "$ROOT"/fuzz/*_fuzz.cpp; do
  name="$(basename "$source" _fuzz.cpp)"
  binary="$dir/fuzz/fuzz_$name"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$binary" &
done
wait
if compgen -G "$dir/${mode#--}/*/failed" >/dev/null; then exit 1; fi
say "every target ran clean in $(($(date +%s) - started)) s"
