// server/page.cpp -- requests for the touchpad page and their HTTP answers, parsed in place.
#include "server/page.h"

#include <cstring>

#include "console/log.h"

namespace {

constexpr char method_get[] = "GET ";
constexpr char method_head[] = "HEAD ";
constexpr char line_end[] = "\r\n";
constexpr char block_end[] = "\r\n\r\n";
constexpr char index_name[] = "index.html";

// What makes a request an upgrade, as the opening handshake reads it.
constexpr char upgrade_name[] = "upgrade";
constexpr char upgrade_token[] = "websocket";
constexpr char key_name[] = "sec-websocket-key";
constexpr char host_name[] = "host";

// A Host value longer than this, or with a byte outside a host and port, is not echoed.
constexpr int32_t host_max = 255;

// Each status with its reason, and the body of an error answer.
struct status_text {
  int32_t status;
  const char* reason;
  const char* body;
};
constexpr status_text statuses[] = {
    {200, "OK", ""},
    {400, "Bad Request", "400 Bad Request\n"},
    {404, "Not Found", "404 Not Found\n"},
    {414, "URI Too Long", "414 URI Too Long\n"},
    {431, "Request Header Fields Too Large", "431 Request Header Fields Too Large\n"},
};

struct content_type {
  const char* extension;
  const char* type;
};
constexpr content_type content_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};
constexpr char unknown_type[] = "application/octet-stream";
constexpr char error_type[] = "text/plain; charset=utf-8";

// The page and its own socket only. Browsers older than the current rules do not count a
// WebSocket to the page's own host as 'self', hence the explicit ws: and wss: sources.
constexpr char policy_head[] = "default-src 'self'; connect-src 'self'";
constexpr char policy_tail[] =
    "; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr char head_template[] =
    "HTTP/1.1 %d %s\r\n"
    "Content-Type: %s\r\n"
    "Content-Length: %u\r\n"
    "Cache-Control: no-cache\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: %s%s%.*s%s%.*s%s\r\n"
    "Connection: close\r\n"
    "\r\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(const char* p, const char* end, const char* text) {
  const size_t n = std::strlen(text);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, text, n) == 0;
}

// `text` (lower case) at p, in any case.
bool starts_with_nocase(const char* p, const char* end, const char* text) {
  const size_t n = std::strlen(text);
  if (static_cast<size_t>(end - p) < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(p[i]) != text[i]) return false;
  return true;
}

// The first occurrence of `text` in [p, end), or end.
const char* find(const char* p, const char* end, const char* text) {
  for (; p < end; ++p)
    if (starts_with(p, end, text)) return p;
  return end;
}

bool contains_nocase(const char* p, const char* end, const char* text) {
  for (; p < end; ++p)
    if (starts_with_nocase(p, end, text)) return true;
  return false;
}

// The value of header `name` (lower case) among the whole lines of [p, end): its first
// non-blank byte in `value`, the byte after its last in `value_end`. False when absent.
bool header(const char* p, const char* end, const char* name, const char** value,
            const char** value_end) {
  const size_t n = std::strlen(name);
  while (p < end) {
    const char* eol = find(p, end, line_end);
    if (eol == end) return false;  // only whole lines count
    if (starts_with_nocase(p, eol, name)) {
      const char* q = p + n;
      while (q < eol && (*q == ' ' || *q == '\t')) ++q;
      if (q < eol && *q == ':') {
        ++q;
        while (q < eol && (*q == ' ' || *q == '\t')) ++q;
        const char* e = eol;
        while (e > q && (e[-1] == ' ' || e[-1] == '\t')) --e;
        *value = q;
        *value_end = e;
        return true;
      }
    }
    p = eol + 2;
  }
  return false;
}

bool is_upgrade(const char* request, const char* end) {
  if (contains_nocase(request, end, key_name)) return true;
  const char* v;
  const char* ve;
  const char* first_line_end = find(request, end, line_end);
  if (first_line_end == end) return false;
  return header(first_line_end + 2, end, upgrade_name, &v, &ve) &&
         contains_nocase(v, ve, upgrade_token);
}

bool is_host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
}

const status_text& status_of(int32_t status) {
  for (const auto& s : statuses)
    if (s.status == status) return s;
  return statuses[1];
}

const char* type_of(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (!dot) return unknown_type;
  for (const auto& t : content_types)
    if (std::strcmp(dot, t.extension) == 0) return t.type;
  return unknown_type;
}

}  // namespace

const page_file* page_find(const char* name, int32_t length) {
  if (length <= 0) return nullptr;
  for (uint32_t i = 0; i < page_file_count; ++i) {
    const page_file& f = page_files[i];
    if (std::strlen(f.name) == static_cast<size_t>(length) &&
        std::memcmp(f.name, name, static_cast<size_t>(length)) == 0)
      return &f;
  }
  return nullptr;
}

bool page_method_allowed(const char* first, int32_t length) {
  const char* end = first + (length > 0 ? length : 0);
  return starts_with(first, end, method_get) || starts_with(first, end, method_head);
}

bool page_request_is_head(const char* request, int32_t length) {
  return starts_with(request, request + (length > 0 ? length : 0), method_head);
}

page_request page_request_kind(const char* request, int32_t length) {
  if (length <= 0) return page_request::not_page;
  const char* end = request + length;
  if (!page_method_allowed(request, length)) return page_request::not_page;
  if (is_upgrade(request, end)) return page_request::not_page;
  return find(request, end, block_end) == end ? page_request::incomplete : page_request::complete;
}

page_answer page_respond(const char* request, int32_t length, bool filled, char* head,
                         int32_t head_size) {
  page_answer a;
  const char* end = request + (length > 0 ? length : 0);
  const char* first_line_end = find(request, end, line_end);
  const page_file* file = nullptr;
  const char* host = nullptr;
  int32_t host_length = 0;

  if (filled) {
    a.status = first_line_end == end ? 414 : 431;
  } else {
    // "METHOD SP target SP version": the target up to its query or fragment.
    const char* target = find(request, first_line_end, " ");
    const char* target_end = target < first_line_end ? find(target + 1, first_line_end, " ")
                                                     : first_line_end;
    if (target == first_line_end || target_end == first_line_end || target + 1 >= target_end ||
        target[1] != '/') {
      a.status = 400;
    } else {
      const char* path = target + 2;  // past the blank and the '/'
      const char* path_end = path;
      while (path_end < target_end && *path_end != '?' && *path_end != '#') ++path_end;
      file = path_end == path ? page_find(index_name, sizeof index_name - 1)
                              : page_find(path, static_cast<int32_t>(path_end - path));
      a.status = file ? 200 : 404;
    }
    const char* v;
    const char* ve;
    if (first_line_end != end && header(first_line_end + 2, end, host_name, &v, &ve) &&
        ve - v > 0 && ve - v <= host_max) {
      bool ok = true;
      for (const char* p = v; p < ve; ++p) ok = ok && is_host_byte(*p);
      if (ok) {
        host = v;
        host_length = static_cast<int32_t>(ve - v);
      }
    }
  }

  const status_text& status = status_of(a.status);
  const char* type = error_type;
  if (file) {
    type = type_of(file->name);
    a.body = file->data;
    a.body_length = file->size;
  } else {
    a.body = reinterpret_cast<const uint8_t*>(status.body);
    a.body_length = static_cast<uint32_t>(std::strlen(status.body));
  }
  const bool with_host = host != nullptr;
  a.head_length = format_bounded(head, static_cast<size_t>(head_size), head_template, a.status,
                                 status.reason, type, a.body_length, policy_head,
                                 with_host ? " ws://" : "", host_length, with_host ? host : "",
                                 with_host ? " wss://" : "", host_length, with_host ? host : "",
                                 policy_tail);
  if (page_request_is_head(request, length)) {
    a.body = nullptr;
    a.body_length = 0;
  }
  return a;
}
