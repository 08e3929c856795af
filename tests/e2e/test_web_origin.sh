#!/bin/bash
# Chromium against the real server on a port of its own: pages of other origins (served from
# another loopback address, opened from a file) cannot drive it, over ws:// and wss://; a page of
# the server's host served on another port can.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export Q_SOURCE_DIR=${Q_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
: "${Q_TEST_BIN:?Q_TEST_BIN must name the q_velloro_test binary}"
export Q_TEST_BIN
exec timeout -k 10 290 node "$here/web_origin.mjs"
