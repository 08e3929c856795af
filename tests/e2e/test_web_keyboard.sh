#!/bin/bash
# The touchpad page's keyboard in Chromium against a recording stand-in server: the text and key
# messages of what is typed, composed input, the special keys, the pad beside it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export Q_SOURCE_DIR=${Q_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
exec timeout -k 10 280 node "$here/web_keyboard.mjs"
