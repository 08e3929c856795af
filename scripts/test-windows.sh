#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh) and runs its tests under Wine: every unit
# test program of build-windows/tests, then every end-to-end script tests/windows/test_*.py and
# test_*.sh against build-windows/tests/q_velloro_test.exe and build-windows/q_velloro.exe.
# Wine keeps its prefix in build-windows/wine (made once); one wineserver runs for the whole run,
# so that each program starts in well under a second, and is stopped at the end.
# Usage: scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows

bash scripts/build-windows.sh

wine_dir=/usr/lib/wine
export WINEPREFIX=$out/wine
export WINEDEBUG=-all
export WINEARCH=win64
# Wine's own dialogs and its desktop need no display here; a test that wants one sets it.
export DISPLAY=
wine=$wine_dir/wine64

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  echo ":: making the Wine prefix $WINEPREFIX"
  if ! "$wine" wineboot -i >"$out/wineboot.log" 2>&1; then
    echo "!! the Wine prefix could not be made (wineboot failed); its output:" >&2
    tail -n 20 "$out/wineboot.log" >&2
    rm -rf "$WINEPREFIX"
    exit 1
  fi
fi

"$wine_dir/wineserver" -f -p &
server_pid=$!
stop_wineserver() {
  "$wine_dir/wineserver" -k 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_wineserver EXIT

started=$(date +%s)
failed=()
skipped=()
while read -r name; do
  t=$out/tests/$name.exe
  echo ":: $name (Wine)"
  if ! (cd "$out/tests" && timeout 600 "$wine" "$t" --gtest_brief=1 </dev/null); then
    failed+=("$name")
  fi
done < "$out/tests/unit_tests.txt"

export Q_RUN_PREFIX=$wine
export Q_BIN=$out/q_velloro.exe
export Q_TEST_BIN=$out/tests/q_velloro_test.exe
export Q_SOURCE_DIR=$root
export Q_BINARY_DIR=$out
for t in tests/windows/test_*.py tests/windows/test_*.sh; do
  [ -f "$t" ] || continue
  name=$(basename "$t")
  echo ":: $name (Wine)"
  case "$t" in
    *.py) runner=(/usr/bin/python3) ;;
    *) runner=(bash) ;;
  esac
  status=0
  timeout 900 "${runner[@]}" "$t" || status=$?
  # 77: the script could not run a case here (a port taken), and says why in its "skip" lines.
  if [ "$status" = 77 ]; then
    skipped+=("$name")
  elif [ "$status" != 0 ]; then
    failed+=("$name")
  fi
done

echo ":: Windows tests under Wine took $(( $(date +%s) - started )) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "!! failed under Wine: ${failed[*]}"
  exit 1
fi
if [ ${#skipped[@]} -gt 0 ]; then
  echo ":: skipped in part under Wine (see their skip lines): ${skipped[*]}"
fi
echo ":: every Windows test passed under Wine"
