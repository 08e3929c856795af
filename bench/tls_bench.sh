#!/usr/bin/env bash
# bench/tls_bench.sh -- TLS benchmark, side by side in one run: WebSocket round trips over TLS
# against plain WebSocket on the same server, and full TLS handshakes per second from 32 clients
# against `openssl s_server` on the same certificate. Prints tables; not a timed test.
# Usage: bench/tls_bench.sh [build folder]   (loopback only; every process it starts is ended)
set -euo pipefail
source "$(dirname "$0")/common.sh" tls_bench "$@"
count=${Q_BENCH_COUNT:-20000}
seconds=${Q_BENCH_SECONDS:-5}
clients=${Q_BENCH_CLIENTS:-32}
key=${Q_BENCH_KEY:-rsa:2048}

g++ -O2 -std=c++20 -pthread -o "$work/tls_load" "$here/tls_load.cpp" -lssl -lcrypto
# A throw-away certificate for localhost, chain and key in one file as the server loads it.
openssl req -x509 -newkey "$key" -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost >/dev/null 2>&1
cat "$work/cert.pem" "$work/key.pem" >"$work/localhost.pem"

q_port=$(free_port)
(cd "$work" && exec env -u DISPLAY Q_TEST_PORT=$q_port Q_TEST_CONNECTIONS=40 Q_TEST_PROGRESS=0 \
  Q_TEST_VERBOSE=0 "$server_bin" >"$work/server.log" 2>&1 </dev/null) &
q_pid=$!; pids+=("$q_pid")
wait_line "$work/server.log" "waiting for client connection"
grep -q "WS WSS" "$work/server.log" || { echo "the server did not load the certificate" >&2; cat "$work/server.log" >&2; exit 1; }

echo "== one message and its \"OK\\r\\n\": round trip in microseconds ($count each, ws and wss in turns, $key)"
printf '%-28s %10s %10s %10s\n' target p50 p99 mean
"$work/tls_load" rtt "$q_port" "$count" >"$work/rtt.txt"
{ read -r p50 p99 pmean; read -r s50 s99 smean; } <"$work/rtt.txt"
printf '%-28s %10s %10s %10s\n' "q_velloro ws" "$p50" "$p99" "$pmean" "q_velloro wss" "$s50" "$s99" "$smean"
r_port=$(free_port); rt_port=$(free_port)
"$work/tls_load" respond "$r_port" >"$work/respond.log" 2>&1 & r_pid=$!; pids+=("$r_pid")
"$work/tls_load" respond "$rt_port" "$work/localhost.pem" >"$work/respond_tls.log" 2>&1 & rt_pid=$!; pids+=("$rt_pid")
wait_line "$work/respond.log" listening; wait_line "$work/respond_tls.log" listening
"$work/tls_load" rtt-pair "$r_port" "$rt_port" "$count" >"$work/rtt_bare.txt"
{ read -r b50 b99 bmean; read -r bs50 bs99 bsmean; } <"$work/rtt_bare.txt"
stop "$r_pid"; stop "$rt_pid"
printf '%-28s %10s %10s %10s\n' "bare responder, TCP" "$b50" "$b99" "$bmean" \
  "bare responder, TLS" "$bs50" "$bs99" "$bsmean"
awk -v s="$s50" -v p="$p50" -v bs="$bs50" -v b="$b50" 'BEGIN {
  printf "p50 wss / ws = %.2fx (target <= 1.30); TLS / TCP on the bare responder = %.2fx\n", s / p, bs / b
  printf "TLS adds %.1f us to a q_velloro round trip, %.1f us to the bare one\n", s - p, bs - b }'

echo
echo "== full TLS handshakes per second, ${seconds} s each (no resumption, $key)"
echo "   (openssl s_server serves one connection at a time; the 1-client column compares the cost of one)"
printf '%-28s %14s %14s %10s\n' target "$clients clients" "1 client" failed
read -r qh qf < <("$work/tls_load" handshakes "$q_port" "$clients" "$seconds")
read -r qh1 qf1 < <("$work/tls_load" handshakes "$q_port" 1 "$seconds")
stop "$q_pid"
o_port=$(free_port)
openssl s_server -quiet -naccept 100000000 -accept "127.0.0.1:$o_port" -cert "$work/localhost.pem" \
  </dev/null >"$work/s_server.log" 2>&1 &
o_pid=$!; pids+=("$o_pid")
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$o_port") 2>/dev/null && break; sleep 0.1; done
read -r oh of < <("$work/tls_load" handshakes "$o_port" "$clients" "$seconds")
read -r oh1 of1 < <("$work/tls_load" handshakes "$o_port" 1 "$seconds")
stop "$o_pid"
printf '%-28s %14s %14s %10s\n' "q_velloro" "$qh" "$qh1" "$((qf + qf1))" "openssl s_server" "$oh" "$oh1" "$((of + of1))"
awk -v q="$qh" -v o="$oh" -v q1="$qh1" -v o1="$oh1" \
  'BEGIN { printf "q_velloro / s_server = %.2fx with %s clients (target >= 0.80), %.2fx with 1\n", q / o, "'"$clients"'", q1 / o1 }'
