#!/usr/bin/env bash
# Installs what the server and its tests need (Debian packages by name), then builds.
# Usage: scripts/setup.sh [run|test]   (test also installs the test clients)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-run}

packages=$(grep -v '^#' scripts/packages.txt | tr '\n' ' ')
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
fi
# Node.js comes with this kind of machine; elsewhere Debian's packages bring it.
if ! command -v node >/dev/null 2>&1 && [ "$what" = test ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm
fi
if [ "$what" = test ]; then
  (cd tests/node && npm ci --no-audit --no-fund --silent)
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
