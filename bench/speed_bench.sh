#!/usr/bin/env bash
# bench/speed_bench.sh -- ws and wss side by side in one run with their peers: a bare TCP and a
# bare TLS ping-pong (one thread per connection, an answer per message) and a server written
# with npm `ws`, plain and over TLS. Rounds are interleaved, target after target (the round
# trips of the latencies one to each target in turns), so that the machine's load weighs on all
# alike; every ratio is taken within a round and the median of the rounds is printed. Per target: round trip of one message and its "OK\r\n" (p50, p99),
# messages per second back to back on 1 and on 32 connections, the server's processor time per
# 100,000 messages in each of the three, and its processor use over 10 s with a client idle;
# beside them, on 1 connection, the server with its receive bound after the upgrade left out.
# Usage: bench/speed_bench.sh [build folder]   (loopback only; every process it starts is ended)
# Environment: Q_BENCH_ROUNDS (3), Q_BENCH_COUNT (round trips, 10000), Q_BENCH_STREAM (messages
# on one connection, 200000), Q_BENCH_STREAM32 (per connection on 32, 10000), Q_BENCH_IDLE (10 s),
# Q_BENCH_CLIENT_CPUS / Q_BENCH_SERVER_CPUS (taskset lists; default the last processor for the
# round trips, the last two for 1 connection and the last four for 32 for the client, the others
# for the servers), Q_BENCH_SERVER
# (another build of the server's test program, to compare with).
set -euo pipefail
source "$(dirname "$0")/common.sh" speed_bench "$@"
rounds=${Q_BENCH_ROUNDS:-3}
count=${Q_BENCH_COUNT:-10000}
stream1=${Q_BENCH_STREAM:-200000}
stream32=${Q_BENCH_STREAM32:-10000}
idle=${Q_BENCH_IDLE:-10}
limit=60
cpus=$(nproc)
if [ "$cpus" -ge 6 ]; then
  client_rtt=${Q_BENCH_CLIENT_CPUS:-$((cpus - 1))}
  client1=${Q_BENCH_CLIENT_CPUS:-$((cpus - 2))-$((cpus - 1))}  # a sender and a drainer
  client32=${Q_BENCH_CLIENT_CPUS:-$((cpus - 4))-$((cpus - 1))}
  servers=${Q_BENCH_SERVER_CPUS:-0-$((cpus - 5))}
else
  client_rtt=${Q_BENCH_CLIENT_CPUS:-0-$((cpus - 1))}; client1=$client_rtt; client32=$client_rtt
  servers=${Q_BENCH_SERVER_CPUS:-0-$((cpus - 1))}
fi
ticks=$(getconf CLK_TCK)

g++ -O2 -std=c++20 -pthread -o "$work/tls_load" "$here/tls_load.cpp" -lssl -lcrypto
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost >/dev/null 2>&1
cat "$work/cert.pem" "$work/key.pem" >"$work/localhost.pem"

# The server's processor time so far, all its threads, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

declare -A port pid proto
start() {  # name proto command...; the command's first output line is awaited
  local name=$1 p=$2; shift 2
  local log=$work/$name.log
  (cd "$work" && exec taskset -c "$servers" "$@" >"$log" 2>&1 </dev/null) &
  pid[$name]=$!; pids+=("$!"); proto[$name]=$p
  wait_line "$log" "${wait_for:-listening}"
}
q=$(free_port)
wait_for="waiting for client connection" start q_ws ws env -u DISPLAY Q_TEST_PORT=$q \
  Q_TEST_CONNECTIONS=40 Q_TEST_PROGRESS=0 Q_TEST_VERBOSE=0 "$server_bin"
grep -q "WS WSS" "$work/q_ws.log" || { echo "the server did not load the certificate" >&2; exit 1; }
port[q_ws]=$q; port[q_wss]=$q; pid[q_wss]=${pid[q_ws]}; proto[q_wss]=wss
# The same server with the receive bound after the upgrade left out (bench/ws_rcvbuf_shim.c), for
# one connection only: what the bound costs a client that sends back to back.
gcc -O2 -shared -fPIC -o "$work/rcvbuf_shim.so" "$here/ws_rcvbuf_shim.c" -ldl
u=$(free_port)
wait_for="waiting for client connection" start q_free_ws ws env -u DISPLAY Q_TEST_PORT=$u \
  Q_TEST_CONNECTIONS=40 Q_TEST_PROGRESS=0 Q_TEST_VERBOSE=0 LD_PRELOAD="$work/rcvbuf_shim.so" \
  Q_RCVBUF=unbounded "$server_bin"
port[q_free_ws]=$u; port[q_free_wss]=$u; pid[q_free_wss]=${pid[q_free_ws]}; proto[q_free_wss]=wss
for t in tcp tls node_ws node_wss; do port[$t]=$(free_port); done
start tcp ws "$work/tls_load" respond "${port[tcp]}"
start tls wss "$work/tls_load" respond "${port[tls]}" "$work/localhost.pem"
start node_ws ws node "$here/ws_baseline_server.js" "${port[node_ws]}"
start node_wss wss node "$here/ws_baseline_server.js" "${port[node_wss]}" "$work/localhost.pem"

targets=(tcp tls q_ws q_wss node_ws node_wss)
declare -A label=([tcp]="bare TCP ping-pong" [tls]="bare TLS ping-pong" [q_ws]="q_velloro ws"
  [q_wss]="q_velloro wss" [node_ws]="npm ws" [node_wss]="npm ws over TLS")
results=$work/results.tsv
: >"$results"
record() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$results"; }  # round target figure value

# One measurement: the client's output on stdout, the server's processor milliseconds per
# 100,000 messages recorded under `figure`_cpu.
measure() {  # round target figure messages cpus command...
  local r=$1 t=$2 f=$3 m=$4 c=$5; shift 5
  local before after out
  before=$(cpu_ticks "${pid[$t]}")
  out=$(taskset -c "$c" "$@")
  after=$(cpu_ticks "${pid[$t]}")
  record "$r" "$t" "${f}_cpu" "$(awk -v d=$((after - before)) -v m="$m" -v k="$ticks" \
    'BEGIN { printf "%.0f", d * 1000 / k * 100000 / m }')"
  echo "$out"
}

echo "== $rounds rounds, targets in turn; client on processors $client_rtt (round trips), $client1 (1 connection)"
echo "   and $client32 (32 connections),"
echo "   servers on $servers; $count round trips, $stream1 messages on 1 connection, $stream32 on each of 32"
for r in $(seq 1 "$rounds"); do
  # Round trips to every target in turns, for the latencies.
  turns=()
  for t in "${targets[@]}"; do turns+=("${port[$t]}:${proto[$t]}"); done
  taskset -c "$client_rtt" "$work/tls_load" rtt-turns "$count" "${turns[@]}" >"$work/turns.txt"
  k=0
  while read -r p50 p99 _; do
    t=${targets[$k]}; k=$((k + 1))
    record "$r" "$t" p50 "$p50"; record "$r" "$t" p99 "$p99"
  done <"$work/turns.txt"
  for t in "${targets[@]}"; do
    # The same round trips to one target alone, for its server's processor time.
    measure "$r" "$t" rtt "$count" "$client_rtt" \
      "$work/tls_load" rtt "${port[$t]}" "$count" "${proto[$t]}" >/dev/null
    read -r rate done < <(measure "$r" "$t" one "$stream1" "$client1" \
      "$work/tls_load" stream "${port[$t]}" "${proto[$t]}" 1 "$stream1" "$limit")
    [ "$done" = yes ] || rate=0
    record "$r" "$t" one "$rate"
    read -r rate done < <(measure "$r" "$t" many $((stream32 * 32)) "$client32" \
      "$work/tls_load" stream "${port[$t]}" "${proto[$t]}" 32 "$stream32" "$limit")
    [ "$done" = yes ] || rate=0
    record "$r" "$t" many "$rate"
  done
  for t in q_free_ws q_free_wss; do
    read -r rate done < <(measure "$r" "$t" one "$stream1" "$client1" \
      "$work/tls_load" stream "${port[$t]}" "${proto[$t]}" 1 "$stream1" "$limit")
    [ "$done" = yes ] || rate=0
    record "$r" "$t" one "$rate"
  done
  echo "   round $r done"
done

# Processor use over the idle period, one upgraded client connected to each server and silent.
holders=()
for t in q_ws q_wss node_ws node_wss; do
  "$work/tls_load" idle "${port[$t]}" "${proto[$t]}" $((idle + 3)) >"$work/idle_$t.log" 2>&1 &
  holders+=("$!"); pids+=("$!")
done
for t in q_ws q_wss node_ws node_wss; do wait_line "$work/idle_$t.log" idle; done
sleep 1
declare -A idle_before
for t in "${targets[@]}"; do idle_before[$t]=$(cpu_ticks "${pid[$t]}"); done
sleep "$idle"
for t in "${targets[@]}"; do
  record 0 "$t" idle "$(awk -v d=$(($(cpu_ticks "${pid[$t]}") - ${idle_before[$t]})) -v k="$ticks" \
    -v s="$idle" 'BEGIN { printf "%.2f", d / k / s * 100 }')"
done
for h in "${holders[@]}"; do wait "$h" 2>/dev/null || true; done

/usr/bin/python3 - "$results" "$rounds" "$idle" <<'EOF'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
rounds, idle = int(sys.argv[2]), sys.argv[3]
v = {}
for r, t, f, x in rows:
    v.setdefault((t, f), {})[int(r)] = float(x)
def med(t, f): return statistics.median(v[(t, f)].values())
def ratio(a, fa, b, fb):  # median over the rounds of the ratio within each round
    xs = [v[(a, fa)][r] / v[(b, fb)][r] for r in range(1, rounds + 1) if v[(b, fb)][r]]
    return statistics.median(xs) if xs else float("nan")
names = {"tcp": "bare TCP ping-pong", "tls": "bare TLS ping-pong", "q_ws": "q_velloro ws",
         "q_wss": "q_velloro wss", "node_ws": "npm ws", "node_wss": "npm ws over TLS"}
print()
print("== medians of the rounds (round trip in microseconds; messages/s back to back; processor")
print("   milliseconds of the server per 100,000 messages; idle: processor use with one silent client)")
print("%-20s %8s %8s %10s %10s %9s %9s %9s %8s" % ("target", "p50", "p99", "msg/s 1", "msg/s 32",
      "cpu rtt", "cpu 1", "cpu 32", "idle %"))
for t in names:
    print("%-20s %8.1f %8.1f %10.0f %10.0f %9.0f %9.0f %9.0f %8s" % (names[t], med(t, "p50"), med(t, "p99"),
          med(t, "one"), med(t, "many"), med(t, "rtt_cpu"), med(t, "one_cpu"), med(t, "many_cpu"),
          "%.2f" % v[(t, "idle")][0]))
print()
print("== goals, as the median of the ratios within each round")
goals = [
    ("wss msg/s on 1 connection / npm ws over TLS", ratio("q_wss", "one", "node_wss", "one"), ">=", 1.5),
    ("ws msg/s on 1 connection / npm ws", ratio("q_ws", "one", "node_ws", "one"), ">=", 3.0),
    ("wss msg/s on 32 connections / npm ws over TLS", ratio("q_wss", "many", "node_wss", "many"), ">=", 1.5),
    ("ws msg/s on 32 connections / npm ws", ratio("q_ws", "many", "node_ws", "many"), ">=", 3.0),
    ("ws p50 / bare TCP", ratio("q_ws", "p50", "tcp", "p50"), "<=", 1.2),
    ("wss p50 / ws p50", ratio("q_wss", "p50", "q_ws", "p50"), "<=", 1.2),
    ("wss p50 / bare TLS", ratio("q_wss", "p50", "tls", "p50"), "<=", 1.2),
    ("ws p99 / bare TCP", ratio("q_ws", "p99", "tcp", "p99"), "<=", 2.0),
    ("wss p99 / bare TCP", ratio("q_wss", "p99", "tcp", "p99"), "<=", 2.0),
]
for kind, what in (("rtt", "round trips"), ("one", "1 connection"), ("many", "32 connections")):
    goals.append(("ws cpu/100k, %s / npm ws" % what, ratio("q_ws", kind + "_cpu", "node_ws", kind + "_cpu"), "<=", 1.0))
    goals.append(("wss cpu/100k, %s / npm ws over TLS" % what,
                  ratio("q_wss", kind + "_cpu", "node_wss", kind + "_cpu"), "<=", 1.0))
for name, x, op, target in goals:
    met = x >= target if op == ">=" else x <= target
    print("%-48s %6.2fx  (goal %s %.1f) %s" % (name, x, op, target, "met" if met else "MISSED"))
print("-- the same on 1 connection with the receive bound after the upgrade left out (no goal):")
for proto, base, what in (("ws", "node_ws", "npm ws"), ("wss", "node_wss", "npm ws over TLS")):
    free, shipped = "q_free_" + proto, "q_" + proto
    print("%-48s %6.2fx  (%.0f msg/s; shipped %.2fx)" % ("%s unbounded, msg/s on 1 / %s" % (proto, what),
          ratio(free, "one", base, "one"), med(free, "one"), ratio(shipped, "one", base, "one")))
for t in ("q_ws", "q_wss"):
    x = v[(t, "idle")][0]
    print("%-48s %6.2f%%  (goal 0%%) %s" % ("idle processor use, " + names[t] + " over " + idle + " s", x,
          "met" if x == 0 else "MISSED"))
print("bare round trip of this machine (TCP p50): %.1f us" % med("tcp", "p50"))
EOF
