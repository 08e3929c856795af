// websocket/q_crypt.cpp -- the hash service over OpenSSL's digests (EVP).
//
// The record keeps the layout of its one allocation: the digest pointers, the context handles,
// an object area and the digest buffers. OpenSSL keeps the digest state in its own contexts, so
// the object area is empty (obj_length 0); the wipe on destroy covers the digests.
#include "websocket/q_crypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "console/log.h"
#include "platform/errors.h"

const char* const Q_CRYPT_ALG_ID[7] = {"MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

namespace {

constexpr uint32_t hash_reusable_flag = 0x20;
constexpr uint32_t unreadable_digest_length = 256;
constexpr int32_t alg_count = sizeof(Q_CRYPT_ALG_ID) / sizeof(Q_CRYPT_ALG_ID[0]);

// Status codes in the form the hash service reports them.
constexpr uint32_t status_not_found = 0xC0000225;     // no such algorithm
constexpr uint32_t status_unsuccessful = 0xC0000001;  // the library refused the call
constexpr uint32_t status_no_memory = 0xC0000017;

// One place for the call texts of the reports.
constexpr const char* text_open = "BCryptOpenAlgorithmProvider(&h_prov, Q_CRYPT_ALG_ID[alg_id], NULL, flags)";
constexpr const char* text_hash_length =
    "BCryptGetProperty(h_prov, BCRYPT_HASH_LENGTH, (byte *)&txt_length, txt_length_size, &txt_length_size, 0)";
constexpr const char* text_alloc = "Q_CRYPT::init(){ txt_hashes = malloc(all_length); }";
constexpr const char* text_create =
    "BCryptCreateHash(h_prov, &ctx[i], &obj[i * obj_length], obj_length, NULL, 0, flags)";
constexpr const char* text_hash_data = "BCryptHashData(ctx[index], data, (ULONG)length, 0)";
constexpr const char* text_finish = "BCryptFinishHash(ctx[i], txt_hashes[i], txt_length, 0)";

// The library's error queue is per thread; a failure is reported by its status, not left behind.
uint32_t library_failure(uint32_t status) {
  ERR_clear_error();
  return status;
}

EVP_MD* open_algorithm(int32_t alg_id) {
  if (alg_id < 0 || alg_id >= alg_count) return nullptr;
  return EVP_MD_fetch(nullptr, Q_CRYPT_ALG_ID[alg_id], nullptr);
}

}  // namespace

uint32_t Q_CRYPT::init(int32_t alg_id_) {
  destroy();
  flags |= hash_reusable_flag;
  count = 1;
  alg_id = alg_id_;

  // Digest contexts can always be reset and reused here; the second attempt mirrors the
  // provider that refuses the reusable flag and is reported only when it fails as well.
  EVP_MD* md = open_algorithm(alg_id);
  if (!md) {
    flags &= ~hash_reusable_flag;
    md = open_algorithm(alg_id);
  }
  if (!md) return report_error(library_failure(status_not_found), text_open);
  h_prov = md;

  obj_length = 0;  // the contexts hold their state in the library's own memory
  int size = EVP_MD_get_size(md);
  if (size <= 0) {
    report_error(library_failure(status_unsuccessful), text_hash_length);
    txt_length = unreadable_digest_length;
  } else {
    txt_length = static_cast<uint32_t>(size);
  }

  ctx_length = count * static_cast<uint32_t>(sizeof(void*));
  all_length = count * (txt_length + obj_length + 2 * static_cast<uint32_t>(sizeof(void*)));
  void* block = std::malloc(all_length);
  if (!block) {
    platform::set_last_error(platform::error_not_enough_memory);
    return report_error(platform::last_error(), text_alloc);
  }
  std::memset(block, 0, all_length);
  txt_hashes = static_cast<uint8_t**>(block);
  ctx = reinterpret_cast<void**>(txt_hashes + count);
  uint8_t* obj = reinterpret_cast<uint8_t*>(ctx + count);

  for (uint32_t i = 0; i < count; ++i) {
    EVP_MD_CTX* made = EVP_MD_CTX_new();
    if (!made) {
      uint32_t status = report_error(library_failure(status_no_memory), text_create);
      destroy();
      return status;
    }
    ctx[i] = made;
    if (EVP_DigestInit_ex2(made, md, nullptr) != 1) {
      uint32_t status = report_error(library_failure(status_unsuccessful), text_create);
      destroy();
      return status;
    }
  }

  uint8_t* digests = obj + count * obj_length;
  txt_hashes[0] = digests;
  for (uint32_t i = 1; i < count; ++i) txt_hashes[i] = txt_hashes[i - 1] + txt_length;
  ready = 1;
  return 0;
}

uint32_t Q_CRYPT::hash(const void* data, uint32_t length) {
  if (!ready) return static_cast<uint32_t>(-1);
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx[0]), data, length) != 1)
    return report_error(library_failure(status_unsuccessful), text_hash_data);
  return 0;
}

uint32_t Q_CRYPT::finish() {
  uint32_t first_failure = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto* c = static_cast<EVP_MD_CTX*>(ctx[i]);
    // The digest buffer holds txt_length bytes; a digest that would not fit is a failure.
    bool fits = c && static_cast<uint32_t>(EVP_MD_CTX_get_size(c)) <= txt_length;
    if (fits && EVP_DigestFinal_ex(c, txt_hashes[i], nullptr) == 1) continue;
    if (first_failure == 0) first_failure = report_error(library_failure(status_unsuccessful), text_finish);
  }
  return first_failure;
}

void Q_CRYPT::destroy() {
  ready = 0;
  if (ctx) {
    for (uint32_t i = 0; i < count; ++i)
      if (ctx[i]) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx[i]));  // cleanses its state
  }
  if (txt_hashes) {
    OPENSSL_cleanse(txt_hashes, all_length);
    std::free(txt_hashes);
  }
  if (h_prov) EVP_MD_free(static_cast<EVP_MD*>(h_prov));
  *this = Q_CRYPT{};
}
