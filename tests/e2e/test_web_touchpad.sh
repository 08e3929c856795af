#!/bin/bash
# The touchpad page in Chromium driving the real server on a throw-away Xvfb: pointer motion, clicks,
# scrolling and zooming read back from X, over ws:// and wss://; it also photographs the page.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export Q_SOURCE_DIR=${Q_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
: "${Q_BIN:?Q_BIN must name the q_velloro binary}"
export Q_BIN
exec timeout -k 10 290 node "$here/web_touchpad.mjs"
