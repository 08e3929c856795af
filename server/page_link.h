// server/page_link.h -- the start-up lines that tell a phone where the touchpad page is: its
// address on each of the machine's IPv4 addresses, and a QR code of the first.
#pragma once
#include <cstdint>

// What the QR code's address has after it with pairing on, before the key; the page reads it.
constexpr char page_key_fragment[] = "#key=";

// Prints the lines for a server listening on `port` (TLS as well when `tls`). `bound` is the
// configured local address; when it names one, only that address is printed.
void print_page_link(const char* bound, uint16_t port, bool tls);

// Draws the QR code of `text` for a terminal that shows light text on a dark background: two
// rows of modules to a line, the light modules and the quiet zone as Unicode half and full
// blocks, the dark ones as blanks. Writes the lines (each ending in "\n") and a NUL into `out`;
// returns their length in bytes, or -1 when the code cannot be made or does not fit.
int32_t page_qr_text(const char* text, char* out, int32_t out_size);
