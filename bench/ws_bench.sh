#!/usr/bin/env bash
# bench/ws_bench.sh -- WebSocket benchmark, side by side in one run: the server against a bare
# TCP ping-pong and against a server written with npm `ws`, all driven by the same C++ client;
# then the effect of the receive-queue bound set after the upgrade. Prints tables.
# Usage: bench/ws_bench.sh [build folder]   (loopback only; every process it starts is ended)
set -euo pipefail
source "$(dirname "$0")/common.sh" ws_bench "$@"
count=${Q_BENCH_COUNT:-20000}
seconds=${Q_BENCH_SECONDS:-3}
burst=${Q_BENCH_BURST:-200000}
burst_limit=${Q_BENCH_BURST_LIMIT:-20}
burst_runs=${Q_BENCH_BURST_RUNS:-3}

g++ -O2 -std=c++20 -pthread -o "$work/ws_load" "$here/ws_load.cpp"
gcc -O2 -shared -fPIC -o "$work/rcvbuf_shim.so" "$here/ws_rcvbuf_shim.c" -ldl

start_server() {  # port [rcvbuf choice]; sets $last_pid
  local log=$work/server_$1.log
  if [ -n "${2:-}" ]; then
    env -u DISPLAY Q_TEST_PORT=$1 Q_TEST_CONNECTIONS=40 Q_TEST_PROGRESS=0 Q_TEST_VERBOSE=0 \
      LD_PRELOAD="$work/rcvbuf_shim.so" Q_RCVBUF=$2 "$server_bin" >"$log" 2>&1 </dev/null &
  else
    env -u DISPLAY Q_TEST_PORT=$1 Q_TEST_CONNECTIONS=40 Q_TEST_PROGRESS=0 Q_TEST_VERBOSE=0 \
      "$server_bin" >"$log" 2>&1 </dev/null &
  fi
  last_pid=$!
  pids+=("$last_pid")
  wait_line "$log" "waiting for client connection"
}

q_port=$(free_port); start_server "$q_port"; q_pid=$last_pid
tcp_port=$(free_port)
"$work/ws_load" echo "$tcp_port" >"$work/echo.log" 2>&1 & tcp_pid=$!; pids+=("$tcp_pid")
wait_line "$work/echo.log" listening
node_port=$(free_port)
node "$here/ws_baseline_server.js" "$node_port" >"$work/node.log" 2>&1 & node_pid=$!; pids+=("$node_pid")
wait_line "$work/node.log" listening

echo "== one message and its \"OK\\r\\n\": round trip in microseconds ($count each, one connection)"
printf '%-28s %10s %10s %10s\n' target p50 p99 mean
read -r q50 q99 qmean < <("$work/ws_load" rtt "$q_port" ws "$count")
read -r t50 t99 tmean < <("$work/ws_load" rtt "$tcp_port" tcp "$count")
read -r n50 n99 nmean < <("$work/ws_load" rtt "$node_port" ws "$count")
printf '%-28s %10s %10s %10s\n' "q_velloro (WebSocket)" "$q50" "$q99" "$qmean" \
  "bare TCP ping-pong" "$t50" "$t99" "$tmean" "npm ws server" "$n50" "$n99" "$nmean"
awk -v q="$q50" -v t="$t50" 'BEGIN { printf "p50 q_velloro / bare TCP = %.2fx (target <= 1.30)\n", q / t }'

echo
echo "== closed-loop round trips per second (${seconds} s each)"
printf '%-28s %14s %14s\n' target "1 connection" "32 connections"
q1=$("$work/ws_load" rate "$q_port" ws 1 "$seconds"); q32=$("$work/ws_load" rate "$q_port" ws 32 "$seconds")
t1=$("$work/ws_load" rate "$tcp_port" tcp 1 "$seconds"); t32=$("$work/ws_load" rate "$tcp_port" tcp 32 "$seconds")
n1=$("$work/ws_load" rate "$node_port" ws 1 "$seconds"); n32=$("$work/ws_load" rate "$node_port" ws 32 "$seconds")
printf '%-28s %14s %14s\n' "q_velloro (WebSocket)" "$q1" "$q32" "bare TCP ping-pong" "$t1" "$t32" \
  "npm ws server" "$n1" "$n32"
awk -v a="$q1" -v b="$n1" -v c="$q32" -v d="$n32" \
  'BEGIN { printf "q_velloro / npm ws = %.2fx on 1, %.2fx on 32 (target >= 2)\n", a / b, c / d }'
stop "$q_pid"; stop "$tcp_pid"; stop "$node_pid"

echo
echo "== back-to-back messages on one connection (up to $burst messages in ${burst_limit} s, then end of input; $burst_runs runs each)"
echo "   the receive queue after the upgrade: as shipped (window clamped to 4096), a 64-byte receive buffer, left out, other sizes"
printf '%-32s %4s %11s %13s %7s %8s %9s %8s\n' "after the upgrade" run messages/s "longest send" stalls acks "all read" sent
for choice in shipped 64 none 4096 16384 clamp:16384; do
  for run in $(seq 1 "$burst_runs"); do
    p=$(free_port)
    if [ "$choice" = shipped ]; then start_server "$p"; else start_server "$p" "$choice"; fi
    read -r rate longest stalls acks complete sent < <("$work/ws_load" burst "$p" "$burst" "$burst_limit")
    case $choice in
      shipped) label="TCP_WINDOW_CLAMP 4096 (shipped)" ;;
      64) label="SO_RCVBUF 64" ;;
      none) label="not set" ;;
      clamp:*) label="TCP_WINDOW_CLAMP ${choice#clamp:}" ;;
      *) label="SO_RCVBUF $choice" ;;
    esac
    printf '%-32s %4s %11s %10s ms %7s %8s %9s %8s\n' "$label" "$run" "$rate" "$longest" "$stalls" "$acks" "$complete" "$sent"
    stop "$last_pid"
  done
done
echo "(stalls: sends blocked for 50 ms or more; acks: \"OK\\r\\n\" frames received; all read: the server read"
echo " every message and closed within the limit)"
