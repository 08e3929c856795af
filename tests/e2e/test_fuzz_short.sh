#!/bin/bash
# A short, bounded run of every fuzz target: builds them with clang in a build folder of their
# own and runs each for a few seconds from its seed corpus (kept in a scratch copy, so the
# committed corpus does not grow). A crash or a broken invariant fails the test.
set -u
src=${Q_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
bin=${Q_BINARY_DIR:-$src/build}
build=$bin/fuzz-short
seconds=${Q_FUZZ_SECONDS:-10}
targets="upgrade decrypt pick_opcode utf16_to_utf8 registry exec_msg tls_record log_escape console_keys window_profile first_read receive_loop"

if ! command -v clang++ >/dev/null; then
  echo "clang++ is not installed: the fuzz targets cannot be built"
  exit 1
fi
mkdir -p "$build"
cmake -S "$src" -B "$build" -DQ_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target q_fuzz >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }

scratch=$(mktemp -d /tmp/q_fuzz_short.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
pids=()
for t in $targets; do
  mkdir -p "$scratch/$t"
  cp "$src/fuzz/corpus/$t/"* "$scratch/$t/"
  dict=()
  [ -f "$src/fuzz/$t.dict" ] && dict=(-dict="$src/fuzz/$t.dict")
  # A target's own libFuzzer flags, one a line (fuzz/NAME.flags).
  [ -f "$src/fuzz/$t.flags" ] && mapfile -t -O "${#dict[@]}" dict < "$src/fuzz/$t.flags"
  # All targets at once, each bounded by time; -timeout catches a hang in one input.
  "$build/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/$t-" "$scratch/$t" >"$scratch/$t.log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
i=0
for t in $targets; do
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    figures=$(grep -E '^#[0-9]+.*DONE' "$scratch/$t.log" | tail -1)
    runs=$(grep -E '^stat::number_of_executed_units' "$scratch/$t.log" | awk '{print $2}')
    echo "ok   fuzz_$t: ${runs:-?} runs  ${figures#*DONE }"
  else
    failed=$((failed + 1))
    echo "FAIL fuzz_$t"
    grep -E -A3 'invariant broken|ERROR|SUMMARY' "$scratch/$t.log" | head -30
    for a in "$scratch/$t-"*; do
      [ -f "$a" ] && echo "  input: $(od -An -tx1 -N64 "$a" | tr -s ' ' | head -c 200)"
    done
  fi
  i=$((i + 1))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
