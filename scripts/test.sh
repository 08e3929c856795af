#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, end-to-end tests with real clients and Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
cd build
ctest --output-on-failure --timeout 900 "$@"
