#!/bin/bash
# The touchpad page as the server hands it out, against the real server on a port of its own: another
# address refused by the page's security policy, and a stopped server seen by an idle page.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export Q_SOURCE_DIR=${Q_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
: "${Q_TEST_BIN:?Q_TEST_BIN must name the q_velloro_test binary}"
export Q_TEST_BIN
exec timeout -k 10 220 node "$here/web_served.mjs"
