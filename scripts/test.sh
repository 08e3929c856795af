#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, end-to-end tests with real clients and Xvfb,
# the Windows program's tests under Wine (scripts/test-windows.sh), then the suite again under
# AddressSanitizer with UndefinedBehaviorSanitizer, and the tests where threads meet under
# ThreadSanitizer. Arguments go to the first ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
(cd build && ctest --output-on-failure --timeout 900 "$@")
echo ":: what the tests could not run here:"
bash scripts/skips.sh build
bash scripts/test-windows.sh
bash scripts/sanitize.sh address,undefined
bash scripts/sanitize.sh thread
