#!/usr/bin/env bash
# Lists the cases that the last ctest run in a build folder skipped, with their reasons: the "skip"
# lines of the end-to-end scripts and GoogleTest's skip messages, under each test's name.
# Usage: scripts/skips.sh BUILD_FOLDER
set -euo pipefail
log=${1:?usage: $0 BUILD_FOLDER}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3; reason = 0; next }
     reason { print "   " test ": " $0; reason = 0; n++; next }
     /^skip / { print "   " test ": " substr($0, 6); n++; next }
     / Skipped$/ && /:[0-9]+: / { reason = 1 }
     END { print ":: " (n ? n : "no") " case" (n == 1 ? "" : "s") " skipped" }' "$log"
