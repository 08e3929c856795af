#!/usr/bin/env bash
# bench/x11_bench.sh -- what the desktop path costs a command on a real X server: a throw-away
# Xvfb with openbox and three windows, the server with input on and the same server with input
# off (no display), and, given another build (Q_BENCH_BASE), that build too, in interleaved
# rounds: every command goes to each server in turn, so that the machine's load weighs on all
# alike. Per case: p50 and p99 of one command and its "OK", the ratio of its p50 to the same
# build with input off, and the X requests and replies waited for per command (from xtrace, one
# server at a time on a proxy display). Then streaming: "touchmove 1,1" back to back on one
# connection, messages per second, beside `xdotool -` sending as many relative moves.
# Cases: touchmove (3 px to and fro over a window), wrap (a touchmove 200 px past the left
# edge), downup (down L, up L), scroll_same (scroll 0,-3 over one window), scroll_new (the
# pointer placed over the other window before each scroll), zoom (zoom 120, zoom -120).
# Usage: bench/x11_bench.sh [build folder]   (loopback only; every process it starts is ended)
# Environment: Q_BENCH_BASE (another build's tests/q_velloro_test, to compare with),
# Q_BENCH_ROUNDS (3), Q_BENCH_COUNT (commands per case and server in a round, 2000),
# Q_BENCH_TRACE_COUNT (commands per case under xtrace, 200), Q_BENCH_STREAM (messages, 100000).
set -euo pipefail
source "$(dirname "$0")/common.sh" x11_bench "$@"
rounds=${Q_BENCH_ROUNDS:-3}
count=${Q_BENCH_COUNT:-2000}
trace_count=${Q_BENCH_TRACE_COUNT:-200}
stream=${Q_BENCH_STREAM:-100000}
base_bin=${Q_BENCH_BASE:-}
cases=(touchmove wrap downup scroll_same scroll_new zoom)

g++ -O2 -std=c++20 -o "$work/x11_load" "$here/x11_load.cpp" -lX11
g++ -O2 -std=c++20 -pthread -o "$work/tls_load" "$here/tls_load.cpp" -lssl -lcrypto

# The X server, its manager and the windows.
exec 3>"$work/display.txt"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 >/dev/null 2>&1 &
pids+=("$!")
exec 3>&-
for _ in $(seq 1 300); do grep -q . "$work/display.txt" 2>/dev/null && break; sleep 0.1; done
display=:$(head -1 "$work/display.txt")
export DISPLAY=$display
openbox >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 1 300); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
"$work/x11_load" windows "$display" "$work/centres.txt" &
pids+=("$!")
for _ in $(seq 1 300); do [ "$(wc -l 2>/dev/null <"$work/centres.txt" || echo 0)" -ge 3 ] && break; sleep 0.1; done
[ "$(wc -l <"$work/centres.txt")" -ge 3 ] || { echo "the windows did not show" >&2; exit 1; }

declare -A port
start() {  # name binary display (empty: input off)
  local name=$1 bin=$2 d=$3 p
  p=$(free_port)
  if [ -n "$d" ]; then
    (cd "$work" && exec env DISPLAY="$d" Q_TEST_PORT="$p" Q_TEST_PROGRESS=0 Q_TEST_VERBOSE=0 \
      "$bin" >"$work/$name.log" 2>&1 </dev/null) &
  else
    (cd "$work" && exec env -u DISPLAY Q_TEST_PORT="$p" Q_TEST_PROGRESS=0 Q_TEST_VERBOSE=0 \
      "$bin" >"$work/$name.log" 2>&1 </dev/null) &
  fi
  pids+=("$!")
  port[$name]=$p
  last_pid=$!
  wait_line "$work/$name.log" "waiting for client connection"
}
targets=(new_on new_off)
start new_on "$server_bin" "$display"
start new_off "$server_bin" ""
if [ -n "$base_bin" ]; then
  targets+=(base_on base_off)
  start base_on "$base_bin" "$display"
  start base_off "$base_bin" ""
fi

results=$work/results.tsv
: >"$results"
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"; }  # round case target figure value

echo "== $display with openbox and 3 windows; $rounds rounds of $count commands per case and server," \
  "servers in turns: ${targets[*]}"
ports=()
for t in "${targets[@]}"; do ports+=("${port[$t]}"); done
for r in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    k=0
    while read -r p50 p99; do
      t=${targets[$k]}; k=$((k + 1))
      record "$r" "$c" "$t" p50 "$p50"; record "$r" "$c" "$t" p99 "$p99"
    done < <("$work/x11_load" turns "$display" "$work/centres.txt" "$c" "$count" "${ports[@]}")
  done
  # Streaming on one connection, then xdotool's relative moves on the same X server.
  for t in "${targets[@]}"; do
    case $t in *_on) ;; *) continue ;; esac
    read -r rate done < <("$work/tls_load" stream "${port[$t]}" ws 1 "$stream" 60)
    [ "$done" = yes ] || rate=0
    record "$r" stream "$t" rate "$rate"
  done
  for _ in $(seq 1 $((stream / 2))); do echo "mousemove_relative -- 1 1"; echo "mousemove_relative -- -1 -1"; done \
    >"$work/xdotool.txt"
  t0=$(date +%s.%N)
  xdotool - <"$work/xdotool.txt" >/dev/null 2>&1
  t1=$(date +%s.%N)
  record "$r" stream xdotool rate "$(awk -v n="$stream" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')"
done

# Requests and replies per command: each build alone behind xtrace.
free_display() {
  for n in $(seq 150 250); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { echo "$n"; return; }
  done
  echo "no free display number" >&2; exit 1
}
warm=$((trace_count / 20)); [ "$warm" -ge 4 ] || warm=4
for t in "${targets[@]}"; do
  case $t in *_on) ;; *) continue ;; esac
  bin=$server_bin; [ "$t" = base_on ] && bin=$base_bin
  n=$(free_display)
  xtrace -d "$display" -D ":$n" -n -k -o "$work/trace_$t.txt" >/dev/null 2>&1 &
  pids+=("$!")
  tracer=$!
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  start "trace_$t" "$bin" ":$n"
  server=$last_pid
  quiet() {  # waits until the trace stops growing; prints its requests and replies so far
    local before=-1 now
    for _ in $(seq 1 100); do
      now=$(wc -l <"$work/trace_$t.txt")
      [ "$now" = "$before" ] && break
      before=$now; sleep 0.1
    done
    awk '/^[0-9]+:<:[0-9a-f]+:/ { q++ } /^[0-9]+:>:[0-9a-f]+:[ 0-9]+: Reply/ { w++ } END { print q + 0, w + 0 }' \
      "$work/trace_$t.txt"
  }
  read -r q0 w0 < <(quiet)
  for c in "${cases[@]}"; do
    "$work/x11_load" turns "$display" "$work/centres.txt" "$c" "$trace_count" "${port[trace_$t]}" >/dev/null
    read -r q1 w1 < <(quiet)
    record 0 "$c" "$t" requests "$(awk -v a=$((q1 - q0)) -v n=$((trace_count + warm)) 'BEGIN { printf "%.2f", a / n }')"
    record 0 "$c" "$t" waits "$(awk -v a=$((w1 - w0)) -v n=$((trace_count + warm)) 'BEGIN { printf "%.2f", a / n }')"
    q0=$q1; w0=$w1
  done
  stop "$server"
  stop "$tracer"
done

# The median over the rounds of each figure, and of each ratio taken within a round.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }
figure() { awk -F'\t' -v c="$1" -v t="$2" -v f="$3" '$2 == c && $3 == t && $4 == f { print $5 }' "$results" | median; }
ratio() {  # case target: p50 over the same build's input-off p50, per round
  local off=${2%_on}_off
  for r in $(seq 1 "$rounds"); do
    a=$(awk -F'\t' -v r="$r" -v c="$1" -v t="$2" '$1 == r && $2 == c && $3 == t && $4 == "p50" { print $5 }' "$results")
    b=$(awk -F'\t' -v r="$r" -v c="$1" -v t="$off" '$1 == r && $2 == c && $3 == t && $4 == "p50" { print $5 }' "$results")
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f\n", a / b }'
  done | median
}
echo
printf '%-12s %-9s %9s %9s %12s %10s %8s\n' case build "p50 us" "p99 us" "p50/off" requests waits
for c in "${cases[@]}"; do
  for t in "${targets[@]}"; do
    case $t in *_off) continue ;; esac
    printf '%-12s %-9s %9s %9s %11sx %10s %8s\n' "$c" "${t%_on}" "$(figure "$c" "$t" p50)" "$(figure "$c" "$t" p99)" \
      "$(ratio "$c" "$t")" "$(figure "$c" "$t" requests)" "$(figure "$c" "$t" waits)"
  done
  for t in "${targets[@]}"; do
    case $t in *_on) continue ;; esac
    printf '%-12s %-9s %9s %9s\n' "$c" "${t%_off} off" "$(figure "$c" "$t" p50)" "$(figure "$c" "$t" p99)"
  done
done
echo
printf '%-36s %12s\n' "streaming touchmove 1,1, 1 connection" "messages/s"
for t in "${targets[@]}"; do
  case $t in *_on) printf '%-36s %12s\n' "  ${t%_on}" "$(figure stream "$t" rate)" ;; esac
done
printf '%-36s %12s\n' "  xdotool - (relative moves)" "$(figure stream xdotool rate)"
echo "(medians of $rounds rounds; ratios taken within each round; requests and waits per command under xtrace)"
echo "goals: touchmove p50 at most 1.3x input off; scroll_same and zoom at most 1 wait; scroll_new at most 3;"
echo "       streaming at least xdotool's rate"
