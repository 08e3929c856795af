# bench/common.sh -- what the benchmark scripts share, sourced by them with their work folder's
# name and their arguments: the folders, a work folder removed at the end together with every
# process listed in `pids`, free loopback ports, and waiting for a line in a log.
#   source "$(dirname "$0")/common.sh" <name> "$@"
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${2:-$source_dir/build}" && pwd)
server_bin=${Q_BENCH_SERVER:-$build/tests/q_velloro_test}  # another build of it to compare

work=$(mktemp -d "/tmp/qv_$1.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_line() {  # file text
  for _ in $(seq 1 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
