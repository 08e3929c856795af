// websocket/handshake_origin.cpp -- the Origin check of an upgrade request, parsed in place.
#include "websocket/handshake_origin.h"

#include <cstring>

#include "console/log.h"

const char forbidden_response[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

namespace {

// Header names, matched whole and in any case (RFC 7230); the older handshakes name the page in
// "Sec-WebSocket-Origin".
constexpr char origin_name[] = "origin";
constexpr char old_origin_name[] = "sec-websocket-origin";
constexpr char host_name[] = "host";

constexpr char http_prefix[] = "http://";
constexpr char https_prefix[] = "https://";

constexpr int32_t port_digits_max = 5;
constexpr int32_t logged_origin_max = 200;  // bytes of the origin the log line shows
constexpr char refusal_format[] = "!! upgrade refused (403 Forbidden): origin \"%s%s\" is not a page of this host\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct span {
  const char* p = nullptr;
  const char* end = nullptr;
  int32_t size() const { return static_cast<int32_t>(end - p); }
};

// The header name of [p, end) is `name` (lower case), in any case.
bool name_is(span name, const char* wanted) {
  const size_t n = std::strlen(wanted);
  if (static_cast<size_t>(name.size()) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(name.p[i]) != wanted[i]) return false;
  return true;
}

bool starts_with(span s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return static_cast<size_t>(s.size()) >= n && std::memcmp(s.p, prefix, n) == 0;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_literal_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// The host of an authority "host[:port]" that is the whole of `s` (a name, an IPv4 address or a
// bracketed IPv6 literal; no user part, path, query or fragment). False when `s` is not one.
bool authority_host(span s, span* host) {
  const char* p = s.p;
  if (p == s.end) return false;
  if (*p == '[') {
    ++p;
    while (p < s.end && is_literal_byte(*p)) ++p;
    if (p == s.end || *p != ']' || p == s.p + 1) return false;
    ++p;
  } else {
    while (p < s.end && is_name_byte(*p)) ++p;
    if (p == s.p) return false;
  }
  *host = {s.p, p};
  if (p == s.end) return true;
  if (*p != ':') return false;
  ++p;
  const char* digits = p;
  while (p < s.end && *p >= '0' && *p <= '9') ++p;
  return p == s.end && p > digits && p - digits <= port_digits_max;
}

// The host of a web page's origin "http://authority" or "https://authority"; false for anything
// else ("null", file pages, other schemes, a path after the authority).
bool origin_host(span origin, span* host) {
  span rest = origin;
  if (starts_with(rest, http_prefix))
    rest.p += std::strlen(http_prefix);
  else if (starts_with(rest, https_prefix))
    rest.p += std::strlen(https_prefix);
  else
    return false;
  return authority_host(rest, host);
}

}  // namespace

int32_t forbidden_response_length() { return static_cast<int32_t>(sizeof forbidden_response - 1); }

origin_result check_origin(const char* request, int32_t length) {
  origin_result result;
  const char* end = request + (length > 0 ? length : 0);
  int32_t origins = 0;
  int32_t hosts = 0;
  bool folded = false;  // a continuation line of an origin or host header
  span host_value;

  // The header lines follow the request line, up to the first empty line.
  const char* p = static_cast<const char*>(std::memchr(request, '\n', static_cast<size_t>(end - request)));
  if (!p) return result;
  ++p;
  bool last_watched = false;
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = eol ? eol : end;
    span line{p, line_end};
    if (line.end > line.p && line.end[-1] == '\r') --line.end;
    p = eol ? eol + 1 : end;
    if (line.size() == 0) break;
    if (is_blank(*line.p)) {
      // An obsolete folded line goes on the header before it: its value is not one value then.
      folded |= last_watched;
      continue;
    }
    const char* colon = static_cast<const char*>(std::memchr(line.p, ':', static_cast<size_t>(line.size())));
    last_watched = false;
    if (!colon) continue;
    span name{line.p, colon};
    span value{colon + 1, line.end};
    while (value.p < value.end && is_blank(*value.p)) ++value.p;
    while (value.end > value.p && is_blank(value.end[-1])) --value.end;
    if (name_is(name, origin_name) || name_is(name, old_origin_name)) {
      last_watched = true;
      if (origins++ == 0) {
        result.origin = value.p;
        result.origin_length = value.size();
      }
    } else if (name_is(name, host_name)) {
      last_watched = true;
      if (hosts++ == 0) host_value = value;
    }
  }
  if (origins == 0) return result;
  result.verdict = origin_verdict::refused;
  if (origins != 1 || hosts != 1 || folded) return result;
  span page_host, request_host;
  if (!origin_host({result.origin, result.origin + result.origin_length}, &page_host)) return result;
  if (!authority_host(host_value, &request_host)) return result;
  if (page_host.size() == request_host.size() &&
      std::memcmp(page_host.p, request_host.p, static_cast<size_t>(page_host.size())) == 0)
    result.verdict = origin_verdict::same_host;
  return result;
}

int32_t origin_refusal_line(const origin_result& result, char* out, int32_t size) {
  // The origin as text: a NUL byte would end it early, so it is written out.
  char shown[4 * logged_origin_max + 1];
  int32_t n = 0;
  const int32_t count = result.origin_length < logged_origin_max ? result.origin_length : logged_origin_max;
  for (int32_t i = 0; i < count; ++i) {
    if (result.origin[i] == '\0') {
      std::memcpy(shown + n, "\\x00", 4);
      n += 4;
    } else {
      shown[n++] = result.origin[i];
    }
  }
  shown[n] = '\0';
  return format_bounded(out, static_cast<size_t>(size), refusal_format, shown,
                        result.origin_length > logged_origin_max ? "..." : "");
}
