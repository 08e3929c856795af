// server/page_serve.cpp -- reads a page request to its end, sends the answer, lingers on a
// request too long to read.
#include "server/page_serve.h"

#include <cstring>

#include "console/log.h"
#include "platform/net.h"
#include "server/page.h"
#include "transport/q_tls.h"

namespace {

// A request longer than the region is answered at once; what the client still sends is read
// and dropped until it closes, up to this much, so that its answer is not lost to a reset.
constexpr int32_t linger_limit = 64 * 1024;

void linger(q_tls_t& tls, uint8_t* region, int32_t capacity) {
  (void)platform::net_shutdown(tls.so.load(), platform::sd_send);
  for (int32_t dropped = 0; dropped < linger_limit;) {
    const int32_t n = tls.recv(region, capacity);
    if (n <= 0) return;
    dropped += n;
  }
}

}  // namespace

page_outcome serve_page(q_tls_t& tls, uint8_t* region, int32_t first, int32_t capacity,
                        bool is_tls, char* head, int32_t head_size) {
  char* request = reinterpret_cast<char*>(region);
  page_request kind = page_request_kind(request, first);
  int32_t k = first;
  while (kind == page_request::incomplete && k < capacity) {
    const int32_t n = tls.recv(region + k, capacity - k);
    if (n <= 0) return page_outcome::done;
    region[k + n] = 0;
    log_untrusted(request + k);
    k += n;
    kind = page_request_kind(request, k);
  }
  if (kind == page_request::not_page) {
    // An upgrade shown only by a later read is still answered from the first read alone.
    region[first] = 0;
    const bool plain_head = !is_tls && page_request_is_head(request, first);
    return plain_head ? page_outcome::done : page_outcome::upgrade;
  }

  const bool filled = kind == page_request::incomplete;
  const page_answer a = page_respond(request, k, filled, head, head_size);
  if (a.head_length <= 0) return page_outcome::done;
  log_untrusted(head);
  if (tls.send(head, a.head_length) == -1) return page_outcome::done;
  if (a.body_length > 0 &&
      tls.send(a.body, static_cast<int32_t>(a.body_length)) == -1)
    return page_outcome::done;
  if (filled) linger(tls, region, capacity);
  return page_outcome::done;
}
