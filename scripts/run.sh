#!/usr/bin/env bash
# Sets up, builds and runs the server in this terminal (Esc, q or Ctrl+C stop it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
exec ./build/q_velloro
