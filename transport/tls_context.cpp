// transport/tls_context.cpp -- the process-wide TLS server context, certificate loading, name conversion.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "console/log.h"
#include "transport/q_tls.h"

namespace {

constexpr char16_t builtin_certificate_file[] = u"localhost.pem";

// The context's fixed settings.
constexpr int tls_min_version = TLS1_2_VERSION;
constexpr char tls12_cipher_list[] = "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128";
constexpr char tls13_cipher_suites[] = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr int tls_security_level = 2;

// Longest name a stored buffer holds, in characters, without its terminator.
constexpr uint32_t max_name_chars = tls_name_units - 1;

// Copies `name` into `stored` (all units cleared first), or leaves it empty with a message when
// it does not fit. A null name keeps what is stored.
void store_name(char16_t* stored, const char16_t* name, const char* too_long_format) {
  if (!name) return;
  std::memset(stored, 0, tls_name_units * sizeof(char16_t));
  size_t length = std::char_traits<char16_t>::length(name);
  if (length > max_name_chars) {
    log_out(too_long_format, static_cast<unsigned>(length), static_cast<unsigned>(max_name_chars));
    return;
  }
  std::memcpy(stored, name, (length + 1) * sizeof(char16_t));
}

// The stored names hold the built-in file name before the first load.
bool fill_builtin_names() {
  std::memcpy(q_tls_t::tls_cer, builtin_certificate_file, sizeof builtin_certificate_file);
  std::memcpy(q_tls_t::tls_key, builtin_certificate_file, sizeof builtin_certificate_file);
  return true;
}

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

SSL_CTX* server_ctx = nullptr;
bool tls_available = false;
const char16_t* const default_certificate_file = builtin_certificate_file;

char16_t q_tls_t::tls_cer[tls_name_units];
char16_t q_tls_t::tls_key[tls_name_units];
char q_tls_t::tls_cer_utf8[tls_name_units];
char q_tls_t::tls_key_utf8[tls_name_units];

namespace {
const bool builtin_names_filled = fill_builtin_names();
}

void tls_context_create() {
  (void)builtin_names_filled;
  log_out("%s\n", OpenSSL_version(OPENSSL_VERSION));
  server_ctx = SSL_CTX_new(TLS_server_method());
  if (!server_ctx) {
    ERR_clear_error();
    log_out("cannot create server SSL context\n\n");
    return;
  }
  // The results are not examined: each setting is valid for this library.
  (void)SSL_CTX_set_min_proto_version(server_ctx, tls_min_version);
  (void)SSL_CTX_set_cipher_list(server_ctx, tls12_cipher_list);
  (void)SSL_CTX_set_ciphersuites(server_ctx, tls13_cipher_suites);
  (void)SSL_CTX_set_options(server_ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_security_level(server_ctx, tls_security_level);
}

int32_t q_tls_t::load_cer(const char16_t* cer, const char16_t* key) {
  store_name(tls_cer, cer, "q_tls_t::load_cer()  tls_cer too long  %u/%u\n");
  store_name(tls_key, key, "q_tls_t::load_cer()  tls_key too long  %u/%u\n");
  // No failure below prints anything; the library's error entries are dropped with it.
  auto fail = [] {
    ERR_clear_error();
    tls_available = false;
    return -1;
  };
  if (!server_ctx) return fail();
  if (utf16_to_utf8(tls_cer_utf8, tls_cer) == 0 || utf16_to_utf8(tls_key_utf8, tls_key) == 0)
    return fail();
  if (SSL_CTX_use_certificate_chain_file(server_ctx, tls_cer_utf8) <= 0) return fail();
  if (SSL_CTX_use_PrivateKey_file(server_ctx, tls_key_utf8, SSL_FILETYPE_PEM) <= 0) return fail();
  if (!SSL_CTX_check_private_key(server_ctx)) return fail();
  tls_available = true;

  // An expired certificate is still served; it is only reported.
  X509* certificate = SSL_CTX_get0_certificate(server_ctx);
  if (!certificate) return 0;
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  if (!not_after) return 0;
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, not_after) && days <= 0 && seconds <= 0)
    log_out("certificate expired %i days ago\n\n", -days);
  ERR_clear_error();
  return 0;
}

uint32_t utf16_to_utf8(char* out, const char16_t* in) {
  if (!out || !in) return 0;
  // Every sequence must leave room for the terminator: the text is at most this long.
  constexpr uint32_t max_text = tls_name_units - 1;
  uint32_t o = 0;
  for (size_t i = 0;; ++i) {
    uint32_t u = in[i];
    uint8_t bytes[4];
    uint32_t n;
    if (u < 0x80) {
      if (u == 0) {
        out[o] = 0;
        return o;
      }
      bytes[0] = static_cast<uint8_t>(u);
      n = 1;
    } else if (u < 0x800) {
      bytes[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
      bytes[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      n = 2;
    } else if (is_low_surrogate(u)) {
      continue;  // no high surrogate before it
    } else if (is_high_surrogate(u)) {
      uint32_t v = in[i + 1];
      if (v == 0) {  // the string ends after a lone high surrogate, which is dropped
        out[o] = 0;
        return o;
      }
      uint32_t cp = 0x10000 + ((u & 0x3FF) << 10);
      if (is_low_surrogate(v)) {
        cp |= v & 0x3FF;
        ++i;
      }
      bytes[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      n = 4;
    } else {
      bytes[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
      bytes[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      n = 3;
    }
    if (o + n > max_text) {
      out[o] = 0;
      return 0;
    }
    std::memcpy(out + o, bytes, n);
    o += n;
  }
}
