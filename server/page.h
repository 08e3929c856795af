// server/page.h -- the touchpad page the server hands out itself: what the first bytes of a
// connection ask for, and the HTTP answer to a page request, from the request's bytes alone.
//
// Nothing here touches a socket, so tests and fuzz targets call it directly. The caller keeps a
// NUL at request[length]; the functions never read past `length`.
#pragma once
#include <cstdint>

// One file of web/, embedded at build time. `name` is its path below web/ ("index.html").
struct page_file {
  const char* name;
  const uint8_t* data;
  uint32_t size;
};
extern const page_file page_files[];
extern const uint32_t page_file_count;

// The embedded file of that name (length bytes, not NUL-terminated), or null.
const page_file* page_find(const char* name, int32_t length);

// The methods a plain connection may begin with: the upgrade's "GET " and the page's "HEAD ".
constexpr int32_t page_method_peek = 5;
// True when the first `length` bytes of a plain connection begin with either.
bool page_method_allowed(const char* first, int32_t length);

enum class page_request : int32_t {
  not_page,    // an upgrade request, or not a GET or HEAD: left to the opening handshake
  incomplete,  // a GET or HEAD without an upgrade whose header block has not ended yet
  complete,    // a GET or HEAD without an upgrade, header block ended: answer it
};

// What the bytes in hand ask for. An upgrade request is one with an "Upgrade" header naming
// websocket, or with any Sec-WebSocket-Key header (names and values in any case).
page_request page_request_kind(const char* request, int32_t length);

// True when the request is a HEAD (its answer has no body).
bool page_request_is_head(const char* request, int32_t length);

struct page_answer {
  int32_t status = 0;            // 200, 400, 404, 414 or 431
  int32_t head_length = 0;       // status line and headers in the caller's buffer; -1: no room
  const uint8_t* body = nullptr; // embedded bytes to send after the head, or null
  uint32_t body_length = 0;
};

// The answer to a page request. `request` holds `length` bytes; `filled` says that the bytes in
// hand filled the reader's region before the header block ended (the request is too long).
// The head is written into `head` (head_size bytes), NUL-terminated. Every answer closes the
// connection.
page_answer page_respond(const char* request, int32_t length, bool filled, char* head,
                         int32_t head_size);
