// websocket/handshake_origin.h -- who may upgrade: the web page an upgrade request comes from
// (its Origin) against the host the request was sent to (its Host).
//
// A browser lets any page open a WebSocket to any address, and says which page asks in the
// Origin header; a page cannot leave it out or change it. So a request that names a web page of
// another host is refused, and one that names none (phone apps, native clients) is served.
#pragma once
#include <cstdint>

enum class origin_verdict : int32_t {
  no_origin,  // no Origin header: not a web page's request
  same_host,  // an http:// or https:// page of the host in the request's Host header
  refused,    // any other origin: another host, "null", a malformed or a repeated one
};

struct origin_result {
  origin_verdict verdict = origin_verdict::no_origin;
  // The first Origin value as sent, its blanks around it left out (null when there is none);
  // it points into the request.
  const char* origin = nullptr;
  int32_t origin_length = 0;
};

// Judges the header block of the request text at `request` (`length` bytes; nothing past them
// is read). Both handshakes' origin headers count: "Origin" and the older
// "Sec-WebSocket-Origin", names in any case. The host part of the origin must equal the Host
// header's byte for byte (any port on either side): no case folding and no trailing-dot
// equivalence, which a browser's own Origin never needs.
origin_result check_origin(const char* request, int32_t length);

// The answer to a refused upgrade (NUL-terminated), after which the connection closes.
extern const char forbidden_response[];
int32_t forbidden_response_length();

// The log line of a refusal, naming the origin as sent (cut when long, a NUL byte written as
// "\x00"), into `out` (`size` bytes), NUL-terminated: its length. The caller prints it as
// client text, escaped.
int32_t origin_refusal_line(const origin_result& result, char* out, int32_t size);
