#!/usr/bin/env bash
# Installs what the server needs to run and to build, and with "test" what its tests need too
# (Debian packages by name, scripts/packages.txt), then builds.
# Usage: scripts/setup.sh [run|test]   (test also installs the test clients)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-run}

case "$what" in
  run) sets=" run build " ;;
  test) sets=" run build test " ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac
# The names under each [set] line of packages.txt, for the sets asked for.
packages=$(awk -v sets="$sets" '/^\[/ { set = substr($1, 2, length($1) - 2); next }
  /^#/ || NF == 0 { next }
  index(sets, " " set " ") { print $1 }' scripts/packages.txt | tr '\n' ' ')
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

tests=ON
[ "$what" = test ] || tests=OFF
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ_TESTS=$tests >/dev/null
cmake --build build -j"$(nproc)"
