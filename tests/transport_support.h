// tests/transport_support.h -- helpers of the transport tests: socket pairs, throw-away
// certificates made with the OpenSSL API, a TLS client, and a capture of the log output.
#pragma once
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "console/log.h"
#include "tests/support/test_log.h"
#include "transport/q_tls.h"

namespace transport_test {

// The test's own clients write to sockets the server may have closed.
inline const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

// ---- log capture ----

// Collects everything the log prints while it lives.
struct log_capture {
  log_capture() { test_log::start(); }
  ~log_capture() { test_log::stop(); }
  std::string text() { return test_log::text(); }
};

// ---- sockets ----

struct socket_pair {
  int server = -1;
  int client = -1;
  socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~socket_pair() {
    if (client >= 0) ::close(client);
    // The server end belongs to the transport once it is stored there.
  }
};

// A connected TCP pair on loopback (for resets, which a Unix socket pair cannot show).
struct tcp_pair {
  int server = -1;
  int client = -1;
  tcp_pair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~tcp_pair() {
    if (client >= 0) ::close(client);
  }
  // Closes the client end with a reset instead of an orderly close.
  void reset_client() {
    linger l{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(client);
    client = -1;
  }
};

// ---- keys and certificates ----

inline EVP_PKEY* make_ec_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
inline EVP_PKEY* make_rsa_key(size_t bits) {
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
}

struct cert_validity {
  const char* common_name = "localhost";
  long not_before = -3600;            // seconds from now
  long not_after = 30L * 24 * 3600;   // seconds from now
  int extra_names = 0;                // subjectAltName entries that make the certificate large
  bool ca = false;
};

// A certificate for `key`, signed by `issuer_key` (and named after `issuer`, or self-signed).
inline X509* make_cert(EVP_PKEY* key, const cert_validity& validity, X509* issuer = nullptr,
                       EVP_PKEY* issuer_key = nullptr) {
  static long serial = 1;
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), validity.not_after);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(validity.common_name), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  std::string san = "DNS:localhost";
  for (int i = 0; i < validity.extra_names; ++i)
    san += ",DNS:padding-name-" + std::to_string(i) + ".test-only.invalid";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                            validity.ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

// A scratch folder removed with its files at the end of the test.
struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/q_tls_test_XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~temp_dir() {
    if (!path.empty()) (void)std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string file(const char* name) const { return path + "/" + name; }
};

// Writes the chain (leaf first) and then the key into one PEM file.
inline bool write_pem(const std::string& path, const std::vector<X509*>& chain, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = true;
  for (X509* c : chain) ok = ok && PEM_write_X509(f, c) == 1;
  if (key) ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

inline std::u16string to_u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A server context with the server's settings and one certificate; for tests that need a
// certificate other than the one loaded into the process-wide context.
inline SSL_CTX* make_server_ctx(const std::vector<X509*>& chain, EVP_PKEY* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128");
  SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_use_certificate(ctx, chain[0]);
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, chain[i]);
  SSL_CTX_use_PrivateKey(ctx, key);
  return ctx;
}

// ---- the server-side transport ----

// A transport as a slot holds it: lock created signalled, a staging buffer for the handshake.
struct server_transport {
  q_tls_t tls;
  std::vector<uint8_t> ram;
  explicit server_transport(uint32_t ram_size = 4096) : ram(ram_size) {
    tls.lock.create(true);
    tls.p_recv = ram.data();
    tls.p_recv_size = ram_size;
  }
  ~server_transport() { tls.destroy(); }
};

// ---- a blocking TLS client over a socket ----

struct tls_client {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  explicit tls_client(int fd, int min_version = 0, int max_version = 0,
                      const char* suites = nullptr, const char* ciphers = nullptr) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_security_level(ctx, 0);
    if (min_version) SSL_CTX_set_min_proto_version(ctx, min_version);
    if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
    if (suites) SSL_CTX_set_ciphersuites(ctx, suites);
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  ~tls_client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  int connect() { return SSL_connect(ssl); }
  bool write_all(const void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      size_t n = 0;
      if (SSL_write_ex(ssl, static_cast<const char*>(data) + done, size - done, &n) != 1)
        return false;
      done += n;
    }
    return true;
  }
  bool read_exact(void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      size_t n = 0;
      if (SSL_read_ex(ssl, static_cast<char*>(data) + done, size - done, &n) != 1) return false;
      done += n;
    }
    return true;
  }
};

// The process-wide context with the server's settings, created on first use.
inline SSL_CTX* process_ctx() {
  if (!server_ctx) {
    log_capture quiet;
    tls_context_create();
  }
  return server_ctx;
}

// Loads a fresh EC certificate for localhost into the process-wide context.
inline bool load_good_certificate(const temp_dir& dir) {
  EVP_PKEY* key = make_ec_key();
  X509* cert = make_cert(key, cert_validity{});
  std::string path = dir.file("good.pem");
  bool ok = write_pem(path, {cert}, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  std::u16string name = to_u16(path);
  log_capture quiet;
  return ok && process_ctx() && q_tls_t::load_cer(name.c_str(), name.c_str()) == 0;
}

}  // namespace transport_test
