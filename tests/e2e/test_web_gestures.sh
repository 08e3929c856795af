#!/bin/bash
# The touchpad page's gesture and batching code under node with a hand-driven clock.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export Q_SOURCE_DIR=${Q_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
exec timeout -k 5 60 node "$here/web_gestures.mjs"
