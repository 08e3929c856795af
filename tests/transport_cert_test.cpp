// tests/transport_cert_test.cpp -- the TLS context, certificate loading and the file-name conversion.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "transport/q_tls.h"
#include "transport_support.h"

namespace {

using namespace transport_test;

// ---- utf16_to_utf8 ----

std::string convert(const std::u16string& in, uint32_t* count) {
  static char out[tls_name_units];
  *count = utf16_to_utf8(out, in.c_str());
  return std::string(out);
}

TEST(TransportUtf8, Table) {
  struct row {
    const char* shows;
    std::u16string in;
    std::string bytes;  // what the buffer holds up to its terminator
    uint32_t result;
  };
  const row rows[] = {
      {"one to four bytes per unit", u"a\u00e9\u20ac\U0001F600",
       "\x61\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10},
      {"a lone low surrogate is dropped", std::u16string(u"a") + char16_t(0xDC00) + u"b", "ab", 2},
      {"a high surrogate before a letter stands alone",
       std::u16string(1, char16_t(0xD83D)) + u"x", "\xF0\x9F\x90\x80x", 5},
      {"a high surrogate at the end is dropped", std::u16string(u"ab") + char16_t(0xD800), "ab", 2},
      {"the empty string fails", u"", "", 0},
      {"the largest two-byte unit", u"\u07ff", "\xDF\xBF", 2},
      {"the smallest three-byte unit", u"\u0800", "\xE0\xA0\x80", 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shows);
    uint32_t n = 0;
    EXPECT_EQ(convert(r.in, &n), r.bytes);
    EXPECT_EQ(n, r.result);
  }
}

TEST(TransportUtf8, NullArgumentsFail) {
  char out[4] = {'x'};
  EXPECT_EQ(utf16_to_utf8(out, nullptr), 0u);
  EXPECT_EQ(utf16_to_utf8(nullptr, u"a"), 0u);
}

TEST(TransportUtf8, TextOfAtMost65535BytesFits) {
  struct row {
    const char* shows;
    std::u16string in;
    uint32_t result;
  };
  const std::u16string emoji = u"\U0001F600";
  const row rows[] = {
      {"65535 one-byte units", std::u16string(65535, u'a'), 65535},
      {"65536 one-byte units", std::u16string(65536, u'a'), 0},
      {"two-byte units to 65534, then one byte", std::u16string(32767, u'\u00e9') + u"a", 65535},
      {"three-byte units to 65535", std::u16string(21845, u'\u20ac'), 65535},
      {"three-byte units to 65535, then one byte", std::u16string(21845, u'\u20ac') + u"a", 0},
      {"a four-byte sequence ending at 65535", std::u16string(65531, u'a') + emoji, 65535},
      {"a four-byte sequence ending at 65536", std::u16string(65532, u'a') + emoji, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shows);
    uint32_t n = 1;
    std::string out = convert(r.in, &n);
    EXPECT_EQ(n, r.result);
    // A failed conversion still leaves a terminated, cut text.
    EXPECT_LE(out.size(), 65535u);
  }
}

// ---- the context ----

TEST(TransportContext, PrintsTheLibraryVersionAndAppliesTheSettings) {
  SSL_CTX* before = server_ctx;
  std::string text;
  {
    log_capture capture;
    tls_context_create();
    text = capture.text();
  }
  EXPECT_EQ(text, std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n");
  ASSERT_NE(server_ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(server_ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(server_ctx), 0);
  EXPECT_NE(SSL_CTX_get_options(server_ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
  EXPECT_EQ(SSL_CTX_get_security_level(server_ctx), 2);
  // The TLS 1.3 suites come first, in the server's order, then the TLS 1.2 list.
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(server_ctx);
  ASSERT_GE(sk_SSL_CIPHER_num(list), 4);
  EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, 0)), "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, 1)), "TLS_AES_256_GCM_SHA384");
  EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, 2)), "TLS_AES_128_GCM_SHA256");
  for (int i = 3; i < sk_SSL_CIPHER_num(list); ++i) {
    std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find("AES128"), std::string::npos);
    EXPECT_EQ(name.find("CAMELLIA"), std::string::npos);
  }
  SSL_CTX_free(server_ctx);
  server_ctx = before;
}

TEST(TransportContext, DefaultFileIsLocalhostPem) {
  EXPECT_EQ(std::u16string(default_certificate_file), u"localhost.pem");
}

// ---- load_cer ----

struct load_case {
  const char* shows;
  long not_before;
  long not_after;
  bool matching_key;
  bool write_file;
  int32_t result;
  const char* message;
};

TEST(TransportLoadCer, Cases) {
  const long day = 24 * 3600;
  const load_case cases[] = {
      {"a valid certificate loads silently", -day, 30 * day, true, true, 0, ""},
      {"one expired ten days ago loads with the expiry line", -40 * day, -10 * day - 60, true, true,
       0, "certificate expired 10 days ago\n\n"},
      {"one expired hours ago shows 0 days", -40 * day, -3 * 3600, true, true, 0,
       "certificate expired 0 days ago\n\n"},
      {"a key of another certificate fails with its reason", -day, 30 * day, false, true, -1,
       "!! %s: its private key does not match the certificate; serving WS only\n"},
      {"a missing file fails silently", -day, 30 * day, true, false, -1, ""},
  };
  ASSERT_NE(process_ctx(), nullptr);
  temp_dir dir;
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.shows);
    EVP_PKEY* key = make_ec_key();
    EVP_PKEY* other = make_ec_key();
    cert_validity validity;
    validity.not_before = c.not_before;
    validity.not_after = c.not_after;
    X509* cert = make_cert(key, validity);
    std::string path = dir.file("case.pem");
    std::remove(path.c_str());
    if (c.write_file) {
      ASSERT_TRUE(write_pem(path, {cert}, c.matching_key ? key : other));
    }
    std::u16string name = to_u16(path);
    tls_available = false;
    std::string text;
    int32_t r;
    {
      log_capture capture;
      r = q_tls_t::load_cer(name.c_str(), name.c_str());
      text = capture.text();
    }
    EXPECT_EQ(r, c.result);
    char message[512];
    std::snprintf(message, sizeof message, c.message, path.c_str());
    EXPECT_EQ(text, message);
    EXPECT_EQ(tls_available, c.result == 0);
    EXPECT_EQ(std::string(q_tls_t::tls_cer_utf8), path);
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
  }
}

TEST(TransportLoadCer, ChainAndKeyInSeparateFilesAndNullKeepsTheStoredNames) {
  ASSERT_NE(process_ctx(), nullptr);
  temp_dir dir;
  EVP_PKEY* key = make_ec_key();
  X509* cert = make_cert(key, cert_validity{});
  ASSERT_TRUE(write_pem(dir.file("chain.pem"), {cert}, nullptr));
  ASSERT_TRUE(write_pem(dir.file("key.pem"), {}, key));
  std::u16string chain = to_u16(dir.file("chain.pem"));
  std::u16string key_file = to_u16(dir.file("key.pem"));
  log_capture capture;
  EXPECT_EQ(q_tls_t::load_cer(chain.c_str(), key_file.c_str()), 0);
  EXPECT_EQ(q_tls_t::load_cer(nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(q_tls_t::tls_cer), chain);
  EXPECT_EQ(std::u16string(q_tls_t::tls_key), key_file);
  // The chain file alone has no key.
  EXPECT_EQ(q_tls_t::load_cer(nullptr, chain.c_str()), -1);
  EXPECT_EQ(capture.text(), "!! " + dir.file("chain.pem") + ": it holds no private key; serving WS only\n");
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Every file that exists and cannot give TLS says why in one line, and an encrypted key is
// refused without asking for its passphrase (the test would wait at the prompt otherwise).
TEST(TransportLoadCer, EachBadFileSaysWhy) {
  ASSERT_NE(process_ctx(), nullptr);
  temp_dir dir;
  EVP_PKEY* key = make_ec_key();
  EVP_PKEY* weak_key = make_rsa_key(1024);
  X509* cert = make_cert(key, cert_validity{});
  X509* weak_cert = make_cert(weak_key, cert_validity{});
  auto pem_of = [](X509* c, EVP_PKEY* k, bool encrypted) {
    BIO* b = BIO_new(BIO_s_mem());
    if (c) PEM_write_bio_X509(b, c);
    if (k) {
      static char pass[] = "secret";
      PEM_write_bio_PrivateKey(b, k, encrypted ? EVP_aes_256_cbc() : nullptr, nullptr, 0, nullptr,
                               encrypted ? pass : nullptr);
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(b);
    return text;
  };
  auto der_of = [](X509* c) {
    unsigned char* der = nullptr;
    int n = i2d_X509(c, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return bytes;
  };
  struct row {
    const char* shows;
    std::string content;  // written as the file; "/" makes a folder of that name
    const char* reason;
  };
  const row rows[] = {
      {"an encrypted key", pem_of(cert, key, true),
       "its private key is encrypted, and no passphrase is ever asked for (decrypt it: openssl pkey)"},
      {"a certificate without its key", pem_of(cert, nullptr, false), "it holds no private key"},
      {"a key without its certificate", pem_of(nullptr, key, false), "it holds no certificate"},
      {"a key below the security level", pem_of(weak_cert, weak_key, false),
       "its certificate's key or signature is too weak for security level 2"},
      {"a DER certificate", der_of(cert), "it holds DER, not PEM text (convert it: openssl x509 -inform DER)"},
      {"garbage", std::string(3000, 'z'), "it holds no PEM text"},
      {"an empty file", "", "the file is empty"},
      {"a folder", "/", "it is a folder, not a file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shows);
    std::string path = dir.file("bad.pem");
    (void)std::system(("rm -rf '" + path + "'").c_str());
    if (r.content == "/") {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(r.content.data(), 1, r.content.size(), f);
      std::fclose(f);
    }
    std::u16string name = to_u16(path);
    tls_available = false;
    log_capture capture;
    EXPECT_EQ(q_tls_t::load_cer(name.c_str(), name.c_str()), -1);
    EXPECT_EQ(capture.text(), "!! " + path + ": " + r.reason + "; serving WS only\n");
    EXPECT_FALSE(tls_available);
  }
  X509_free(cert);
  X509_free(weak_cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(weak_key);
}

TEST(TransportLoadCer, TooLongNamesAreRefused) {
  ASSERT_NE(process_ctx(), nullptr);
  std::u16string fits(65535, u'a');
  std::u16string too_long(65536, u'a');
  log_capture capture;
  EXPECT_EQ(q_tls_t::load_cer(too_long.c_str(), fits.c_str()), -1);
  EXPECT_EQ(capture.text(), "q_tls_t::load_cer()  tls_cer too long  65536/65535\n");
  EXPECT_EQ(q_tls_t::tls_cer[0], 0);
  EXPECT_EQ(std::u16string(q_tls_t::tls_key), fits);
  EXPECT_EQ(q_tls_t::load_cer(nullptr, too_long.c_str()), -1);
  EXPECT_EQ(capture.text(),
            "q_tls_t::load_cer()  tls_cer too long  65536/65535\n"
            "q_tls_t::load_cer()  tls_key too long  65536/65535\n");
}

TEST(TransportLoadCer, WithoutAContextFails) {
  SSL_CTX* saved = server_ctx;
  server_ctx = nullptr;
  log_capture capture;
  EXPECT_EQ(q_tls_t::load_cer(u"whatever.pem", u"whatever.pem"), -1);
  EXPECT_EQ(capture.text(), "");
  server_ctx = saved;
}

}  // namespace
