#!/usr/bin/env bash
# Builds everything with a sanitizer in a build folder of its own and runs the tests there.
# Usage: scripts/sanitize.sh [address,undefined|thread] [extra ctest arguments]
#   address,undefined (default): build-asan, every unit and end-to-end test but the fuzz run
#                                (which has its own sanitizer build);
#   thread:                      build-tsan, the tests where threads meet: the transport, the
#                                connection loops and the writer, the accept loop, the server
#                                end to end under load and faults, page fetches beside a WebSocket client.
# A report fails the test that made it (halt_on_error). Suppressions live in
# scripts/sanitize.supp.<kind> and are only for third-party code, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address,undefined}
shift || true

case "$kind" in
  address,undefined | undefined,address)
    dir=build-asan
    # Left out: the fuzz run (it builds its own sanitized targets), the Debian package (what it
    # installs is the plain build's program, not a sanitized one), and the two tests that
    # measure locked memory: AddressSanitizer turns mlock into a no-op, so VmLck stays 0 and a
    # lock that must fail succeeds.
    select=(-E 'e2e\.test_fuzz_short|e2e\.test_package_deb|^ram\.release_twice_frees_once$|ram_path\..*/no_right_no_limit')
    ;;
  thread)
    dir=build-tsan
    select=(-R '^(Transport|websocket_loops|websocket_writer|websocket_close_replies|AcceptLoop|e2e\.test_server_core|e2e\.test_page_|e2e\.test_load_|e2e\.test_fault_)')
    ;;
  *)
    echo "usage: $0 [address,undefined|thread] [ctest arguments]" >&2
    exit 2
    ;;
esac

cmake -S . -B "$dir" -DQ_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)"

supp=$PWD/scripts/sanitize.supp
# allocator_may_return_null: the server and its tests handle a failed allocation (the buffer
# block's fallbacks are tested by making it fail), as they do without the sanitizer.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
[ -f "$supp.lsan" ] && export LSAN_OPTIONS="suppressions=$supp.lsan:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
[ -f "$supp.tsan" ] && TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$supp.tsan"

# Tests that compile a helper program against the libraries of this build folder (a loader for
# the exported entry, a console driver) add these flags, so that it links the same runtime.
export Q_SANITIZE_FLAGS="-fsanitize=$kind -fno-omit-frame-pointer"

cd "$dir"
ctest --output-on-failure --timeout 900 -j"$(( $(nproc) > 4 ? 4 : $(nproc) ))" "${select[@]}" "$@"
cd ..
echo ":: what the tests under $kind could not run here:"
bash scripts/skips.sh "$dir"
