"""The touchpad page from the Windows program under Wine, with the Linux test's checks: the start-up
address lines from the adapter list and their QR code read back by zbarimg, every file of web/ with
its type and length, HEAD, 404, requests too long, split or slow, upgrades as before, page fetches
beside a WebSocket client, over plain TCP and TLS.

Run by scripts/test-windows.sh, which sets Q_RUN_PREFIX (Wine), WINEPREFIX and Q_TEST_BIN."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import test_page_http  # noqa: E402

if __name__ == "__main__":
    sys.exit(test_page_http.main())
