// server/page_serve.h -- the reader's hook that answers a request for the touchpad page.
#pragma once
#include <cstdint>

struct q_tls_t;

enum class page_outcome : int32_t {
  upgrade,  // not a page request: the opening handshake answers the first read, as it is
  done,     // answered (or given up); the caller closes the connection
};

// Called on the reader's thread once the first read of a connection (`first` bytes at `region`,
// a NUL after them) has been logged. A GET or HEAD without an upgrade is read to the end of its
// header block (at most `capacity` bytes in the region), answered with the page, a file of it or
// an error, and done. Otherwise the region holds the first read alone again, with its NUL, and
// the result is upgrade; a HEAD on a plain connection never upgrades and is done silently.
// `head` (head_size bytes) takes the answer's status line and headers. Its reads block: the
// connection's upgrade time limit, which shuts the socket down, bounds them.
page_outcome serve_page(q_tls_t& tls, uint8_t* region, int32_t first, int32_t capacity,
                        bool is_tls, char* head, int32_t head_size);
