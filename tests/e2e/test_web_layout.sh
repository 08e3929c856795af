#!/bin/bash
# The touchpad page's layout in Chromium on two phone sizes, upright and turned, dark and light:
# control sizes, text contrast, the settings sheet's place, the manifest; it also photographs the page.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export Q_SOURCE_DIR=${Q_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
exec timeout -k 10 220 node "$here/web_layout.mjs"
