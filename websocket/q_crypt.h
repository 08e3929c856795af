// websocket/q_crypt.h -- the hash service of the opening handshake (MD5 and SHA-1).
#pragma once
#include <cstdint>

// Algorithm identifiers, indexed by alg_id.
extern const char* const Q_CRYPT_ALG_ID[7];

struct Q_CRYPT {
  uint32_t all_length = 0;
  uint32_t ctx_length = 0;
  uint32_t obj_length = 0;
  void** ctx = nullptr;        // digest contexts
  void* h_prov = nullptr;      // the opened algorithm
  uint32_t flags = 0;
  uint8_t ready = 0;
  int32_t alg_id = 0;
  uint8_t** txt_hashes = nullptr;  // also the start of the one allocation
  uint32_t txt_length = 0;
  uint32_t count = 0;

  uint32_t init(int32_t alg_id);
  uint32_t hash(const void* data, uint32_t length);
  uint32_t finish();
  void destroy();
};
