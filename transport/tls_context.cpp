// transport/tls_context.cpp -- the process-wide TLS server context, certificate loading, name conversion.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console/log.h"
#include "transport/q_tls.h"

namespace {

constexpr char16_t builtin_certificate_file[] = u"localhost.pem";

// The context's fixed settings.
constexpr int tls_min_version = TLS1_2_VERSION;
constexpr char tls12_cipher_list[] = "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128";
// TLS_AES_128_GCM_SHA256 is the one suite every TLS 1.3 client must offer (RFC 8446 section
// 9.1); it comes last, so that the two before it win wherever the client offers them.
constexpr char tls13_cipher_suites[] =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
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

// Why a certificate file gives no TLS, in one line each. The file's name is printed before it.
constexpr char problem_format[] = "!! %s: %s; serving WS only\n";
constexpr char problem_empty[] = "the file is empty";
constexpr char problem_folder[] = "it is a folder, not a file";
constexpr char problem_unreadable[] = "the file cannot be read";
constexpr char problem_der[] = "it holds DER, not PEM text (convert it: openssl x509 -inform DER)";
constexpr char problem_not_pem[] = "it holds no PEM text";
constexpr char problem_no_certificate[] = "it holds no certificate";
constexpr char problem_no_key[] = "it holds no private key";
constexpr char problem_encrypted_key[] =
    "its private key is encrypted, and no passphrase is ever asked for (decrypt it: openssl pkey)";
constexpr char problem_weak[] = "its certificate's key or signature is too weak for security level 2";
constexpr char problem_mismatch[] = "its private key does not match the certificate";
constexpr char problem_certificate[] = "its certificate cannot be used";
constexpr char problem_key[] = "its private key cannot be used";

// The library's reasons that say more than "cannot be used".
struct reason_row {
  int library;
  int reason;
  const char* problem;
};
constexpr reason_row reason_rows[] = {
    {ERR_LIB_SSL, SSL_R_EE_KEY_TOO_SMALL, problem_weak},
    {ERR_LIB_SSL, SSL_R_CA_KEY_TOO_SMALL, problem_weak},
    {ERR_LIB_SSL, SSL_R_CA_MD_TOO_WEAK, problem_weak},
    {ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ, problem_encrypted_key},
    {ERR_LIB_PEM, PEM_R_PROBLEMS_GETTING_PASSWORD, problem_encrypted_key},
    {ERR_LIB_PEM, PEM_R_BAD_DECRYPT, problem_encrypted_key},
    {ERR_LIB_EVP, EVP_R_BAD_DECRYPT, problem_encrypted_key},
    {ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, problem_mismatch},
};

// What the library's error queue says of the failed step; the queue is emptied.
struct queue_reasons {
  bool no_such_file = false;
  bool folder = false;
  const char* problem = nullptr;  // one of reason_rows', or null
};

queue_reasons drain_reasons() {
  queue_reasons q;
  while (unsigned long e = ERR_get_error()) {
    int library = ERR_GET_LIB(e);
    int reason = ERR_GET_REASON(e);
    if (library == ERR_LIB_SYS && reason == ENOENT) q.no_such_file = true;
    if (library == ERR_LIB_SYS && reason == EISDIR) q.folder = true;
    for (const reason_row& row : reason_rows)
      if (!q.problem && row.library == library && row.reason == reason) q.problem = row.problem;
  }
  return q;
}

// A look at the file: what kind of text, if any, it holds, and which PEM objects.
struct file_look {
  const char* problem = nullptr;  // the file holds no PEM text at all, and why; else null
  bool certificate = false;
  bool key = false;
  bool encrypted_key = false;
};

constexpr int file_look_bytes = 4096;
constexpr char pem_begin[] = "-----BEGIN ";
constexpr uint8_t der_sequence = 0x30;  // a DER certificate starts with a SEQUENCE
constexpr char pem_certificate[] = "CERTIFICATE";
constexpr char pem_key_suffix[] = "PRIVATE KEY";
constexpr char pem_encrypted[] = "ENCRYPTED";

bool ends_with(const char* text, const char* suffix) {
  size_t n = std::strlen(text), m = std::strlen(suffix);
  return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

file_look look_at(const char* name) {
  file_look look;
  BIO* file = BIO_new_file(name, "rb");
  if (!file) {
    look.problem = problem_unreadable;
    return look;
  }
  char head[file_look_bytes + 1];
  int n = BIO_read(file, head, file_look_bytes);
  if (n <= 0) {
    look.problem = n == 0 ? problem_empty : drain_reasons().folder ? problem_folder : problem_unreadable;
  } else {
    head[n] = 0;
    if (!std::strstr(head, pem_begin))
      look.problem = static_cast<uint8_t>(head[0]) == der_sequence ? problem_der : problem_not_pem;
  }
  if (!look.problem && BIO_reset(file) == 0) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read_bio(file, &type, &header, &data, &length) == 1) {
      if (ends_with(type, pem_certificate)) look.certificate = true;
      if (ends_with(type, pem_key_suffix)) {
        look.key = true;
        if (std::strstr(type, pem_encrypted) || std::strstr(header, pem_encrypted)) look.encrypted_key = true;
      }
      OPENSSL_free(type);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
  }
  BIO_free(file);
  ERR_clear_error();
  return look;
}

// Says why the file `name` gives no TLS, after the step that failed (the certificate's or the
// key's). A file that does not exist is the ordinary case of a server without TLS: not said.
void say_problem(const char* name, bool certificate) {
  queue_reasons q = drain_reasons();
  const char* problem = q.problem;
  if (!problem) {
    if (q.no_such_file) return;
    file_look look = look_at(name);
    if (q.folder) {
      problem = problem_folder;
    } else if (look.problem) {
      problem = look.problem;
    } else if (certificate) {
      problem = look.certificate ? problem_certificate : problem_no_certificate;
    } else {
      problem = look.encrypted_key ? problem_encrypted_key : look.key ? problem_key : problem_no_key;
    }
  }
  ERR_clear_error();
  log_out(problem_format, name, problem);
}

// Key files are read without a passphrase: the library would otherwise ask for one on the
// terminal, and the start would wait there with the stop keys not yet watched.
int refuse_passphrase(char*, int, int, void*) { return -1; }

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
  SSL_CTX_set_default_passwd_cb(server_ctx, refuse_passphrase);
}

int32_t q_tls_t::load_cer(const char16_t* cer, const char16_t* key) {
  store_name(tls_cer, cer, "q_tls_t::load_cer()  tls_cer too long  %u/%u\n");
  store_name(tls_key, key, "q_tls_t::load_cer()  tls_key too long  %u/%u\n");
  // A file that exists and cannot give TLS is said in one line; the library's error entries are
  // dropped with it.
  auto fail = [] {
    ERR_clear_error();
    tls_available = false;
    return -1;
  };
  if (!server_ctx) return fail();
  if (utf16_to_utf8(tls_cer_utf8, tls_cer) == 0 || utf16_to_utf8(tls_key_utf8, tls_key) == 0)
    return fail();
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(server_ctx, tls_cer_utf8) <= 0) {
    say_problem(tls_cer_utf8, true);
    return fail();
  }
  if (SSL_CTX_use_PrivateKey_file(server_ctx, tls_key_utf8, SSL_FILETYPE_PEM) <= 0) {
    say_problem(tls_key_utf8, false);
    return fail();
  }
  if (!SSL_CTX_check_private_key(server_ctx)) {
    ERR_clear_error();
    log_out(problem_format, tls_key_utf8, problem_mismatch);
    return fail();
  }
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
