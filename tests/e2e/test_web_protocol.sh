#!/bin/bash
# The touchpad page in Chromium against a recording stand-in server: the command texts of every
# gesture, batching, acknowledgements, settings and reconnection.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export Q_SOURCE_DIR=${Q_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
exec timeout -k 10 280 node "$here/web_protocol.mjs"
