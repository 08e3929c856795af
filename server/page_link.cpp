// server/page_link.cpp -- the page's addresses at start-up and the QR code of the first.
#include "server/page_link.h"

#include <qrencode.h>

#include <cstring>

#include "console/log.h"
#include "platform/interfaces.h"
#include "platform/net.h"
#include "websocket/handshake_key.h"

namespace {

constexpr int32_t addresses_max = 16;
constexpr int32_t quiet_modules = 2;  // around the code; scanners find it with two
constexpr int32_t url_size = 64;
constexpr int32_t qr_text_size = 16 * 1024;

// Half blocks by the (top, bottom) light modules of a line's cell.
constexpr const char* cells[2][2] = {{" ", "\xE2\x96\x84"}, {"\xE2\x96\x80", "\xE2\x96\x88"}};

constexpr char any_address[] = "0.0.0.0";
constexpr uint8_t loopback_first_byte = 127;

void format_url(char* out, const char* scheme, uint32_t addr_be, uint16_t port) {
  const auto* a = reinterpret_cast<const uint8_t*>(&addr_be);
  (void)format_bounded(out, url_size, "%s://%u.%u.%u.%u:%u/", scheme, a[0], a[1], a[2], a[3], port);
}

}  // namespace

int32_t page_qr_text(const char* text, char* out, int32_t out_size) {
  QRcode* code = QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return -1;
  const int32_t w = code->width;
  const int32_t side = w + 2 * quiet_modules;
  // Light is the quiet zone and every module whose dark bit (the lowest) is clear; below the
  // quiet zone the terminal's own dark background goes on.
  auto light = [&](int32_t row, int32_t col) {
    if (row >= side) return false;
    const int32_t r = row - quiet_modules;
    const int32_t c = col - quiet_modules;
    if (r < 0 || c < 0 || r >= w || c >= w) return true;
    return (code->data[r * w + c] & 1) == 0;
  };
  int32_t n = 0;
  bool fits = true;
  for (int32_t row = 0; row < side && fits; row += 2) {
    for (int32_t col = 0; col < side && fits; ++col) {
      const char* cell = cells[light(row, col)][light(row + 1, col)];
      const int32_t len = static_cast<int32_t>(std::strlen(cell));
      if (n + len + 2 > out_size) {
        fits = false;
        break;
      }
      std::memcpy(out + n, cell, static_cast<size_t>(len));
      n += len;
    }
    if (fits) out[n++] = '\n';
  }
  QRcode_free(code);
  if (!fits) return -1;
  out[n] = '\0';
  return n;
}

void print_page_link(const char* bound, uint16_t port, bool tls) {
  uint32_t addresses[addresses_max];
  int32_t count;
  if (bound && bound[0] && std::strcmp(bound, any_address) != 0) {
    // Bound to one address: only that one reaches the page, and a loopback one is no network's.
    addresses[0] = platform::net_inet_addr(bound);
    count = reinterpret_cast<const uint8_t*>(&addresses[0])[0] == loopback_first_byte ? 0 : 1;
  } else {
    count = platform::local_ipv4_addresses(addresses, addresses_max);
  }
  if (count <= 0) {
    log_out(":: touchpad page: no network address besides loopback (http://127.0.0.1:%u/ on this "
            "machine only)\n\n",
            port);
    return;
  }
  char first[url_size] = {};
  for (int32_t i = 0; i < count; ++i) {
    char url[url_size];
    format_url(url, "http", addresses[i], port);
    if (i == 0) std::memcpy(first, url, sizeof url);
    log_out(":: touchpad page: %s\n", url);
    if (tls) {
      format_url(url, "https", addresses[i], port);
      log_out(":: touchpad page: %s\n", url);
    }
  }
  static char qr[qr_text_size];  // main thread, once
  // With pairing on, the code's address carries the key after '#': the browser keeps it to the
  // page and never sends it in the page's request. The lines never show it.
  char coded[url_size + 8 + pairing_key_digits];
  if (pairing.on) {
    (void)format_bounded(coded, sizeof coded, "%s%s%s", first, page_key_fragment, pairing.key);
  } else {
    std::memcpy(coded, first, sizeof first);
  }
  if (page_qr_text(coded, qr, sizeof qr) > 0)
    log_out(":: scan to open %s%s\n\n%s\n", first, pairing.on ? "  (the code holds the pairing key)" : "", qr);
}
