// fuzz/test_key.h -- the fixed key of the fuzz targets that make TLS connections.
#pragma once
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "fuzz/fuzz_support.h"

namespace fuzz {

// A self-signed P-256 certificate for localhost, valid for a hundred years, and its key: a test
// key that guards nothing.
inline constexpr char test_pem[] = R"(-----BEGIN CERTIFICATE-----
MIIBfjCCASWgAwIBAgIUYXWRFrSA2oJlJJDuS0fhewoe5hMwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIyMDExMjg1MFoYDzIxMjYxMTI2
MTEyODUwWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAR4/hQvhhMtiB5fJf4rlO0tiJ5D8RydKL+oYv2sRFUF05qfAu6v0Mpt
7bltEOyCUYz+f+2vXclBbngz7wP8Pv2Co1MwUTAdBgNVHQ4EFgQUXw4DE1icR246
mj8j4irjsKFs4TgwHwYDVR0jBBgwFoAUXw4DE1icR246mj8j4irjsKFs4TgwDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiA1bhx/QkbsEFaxNsAbSfAk
4iFNgggjKdHwmC3bU4KvPQIgN5FXDqOALeQie+XP1HCLpy+LMTnAS7RjaxCx+2jL
dy8=
-----END CERTIFICATE-----
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgfXxBt/3Pj1cBrHJO
ykL2ab/RI0hIfKNmQ2TCelKmyimhRANCAAR4/hQvhhMtiB5fJf4rlO0tiJ5D8Ryd
KL+oYv2sRFUF05qfAu6v0Mpt7bltEOyCUYz+f+2vXclBbngz7wP8Pv2C
-----END PRIVATE KEY-----
)";

// The server context takes the test certificate and key, or the run stops.
inline void use_test_key(SSL_CTX* ctx) {
  BIO* pem = BIO_new_mem_buf(test_pem, -1);
  X509* cert = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
  BIO_free(pem);
  if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    fail(__FILE__, __LINE__, "test key", "the server context does not take the test key");
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace fuzz
