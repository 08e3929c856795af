#!/usr/bin/env bash
# The README's test command (scripts/test.sh) with every processor busy: stress-ng keeps one
# busy worker per processor for the whole run, so that the suite is seen to hold on a loaded
# machine. The load is started here and ended by its process id (and ends by itself after a
# bound, should this script be killed). Arguments go to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v stress-ng >/dev/null || bash scripts/setup.sh test

started=$(date +%s)
stress-ng --cpu "$(nproc)" --timeout 4h --quiet &
load=$!
trap 'kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true' EXIT

status=0
bash scripts/test.sh "$@" || status=$?
echo "scripts/test.sh with $(nproc) busy workers beside it: status $status after $(( $(date +%s) - started )) s"
exit "$status"
