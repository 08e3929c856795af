// tests/websocket_crypt_test.cpp -- the hash service: algorithms, states, failures and the wipe.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "console/log.h"
#include "tests/support/test_log.h"
#include "websocket/q_crypt.h"

namespace {

class websocket_crypt : public ::testing::Test {
 protected:
  void SetUp() override {
    test_log::start();
  }
  void TearDown() override {
    crypt.destroy();
    test_log::stop();
  }
  Q_CRYPT crypt;
};

std::string digest_of(const char* name, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(name), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

bool is_empty(const Q_CRYPT& c) {
  Q_CRYPT zero;
  return std::memcmp(&c, &zero, sizeof c) == 0;
}

TEST_F(websocket_crypt, digests_of_data_fed_in_pieces) {
  struct {
    int32_t alg_id;
    const char* name;
    uint32_t length;
  } cases[] = {{2, "MD5", 16}, {3, "SHA1", 20}, {4, "SHA256", 32}, {5, "SHA384", 48}, {6, "SHA512", 64}};
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  for (auto& c : cases) {
    ASSERT_EQ(crypt.init(c.alg_id), 0u) << c.name;
    EXPECT_EQ(crypt.ready, 1) << c.name;
    EXPECT_EQ(crypt.txt_length, c.length) << c.name;
    EXPECT_EQ(crypt.count, 1u);
    EXPECT_EQ(crypt.hash(key.data(), static_cast<uint32_t>(key.size())), 0u);
    EXPECT_EQ(crypt.hash(guid.data(), static_cast<uint32_t>(guid.size())), 0u);
    ASSERT_EQ(crypt.finish(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(crypt.txt_hashes[0]), crypt.txt_length), digest_of(c.name, key + guid))
        << c.name;
    crypt.destroy();
  }
  EXPECT_EQ(test_log::text(), "");
}

TEST_F(websocket_crypt, algorithms_the_library_lacks_fail_like_a_provider_open) {
  for (int32_t alg_id : {0, 1}) {
    test_log::start();
    uint32_t status = crypt.init(alg_id);
    EXPECT_NE(status, 0u);
    EXPECT_EQ(crypt.ready, 0);
    EXPECT_EQ(crypt.h_prov, nullptr);
    EXPECT_EQ(crypt.txt_hashes, nullptr);
    EXPECT_EQ(crypt.flags & 0x20, 0u) << "the second attempt runs without the reusable flag";
    EXPECT_EQ(test_log::text().rfind("BCryptOpenAlgorithmProvider(&h_prov, Q_CRYPT_ALG_ID[alg_id], NULL, flags)\n"
                             "   ^ERROR: " + std::to_string(status) + ", ", 0),
              0u)
        << test_log::text();
    EXPECT_EQ(crypt.hash("x", 1), static_cast<uint32_t>(-1));
  }
}

TEST_F(websocket_crypt, states_and_destroy) {
  EXPECT_EQ(crypt.hash("x", 1), static_cast<uint32_t>(-1)) << "an empty record refuses to hash";
  EXPECT_EQ(crypt.finish(), 0u) << "an empty record has nothing to finish";
  crypt.destroy();
  crypt.destroy();
  EXPECT_TRUE(is_empty(crypt));

  ASSERT_EQ(crypt.init(3), 0u);
  EXPECT_EQ(crypt.hash("stale", 5), 0u);
  // init on a ready record starts afresh: the old data is not part of the new digest.
  ASSERT_EQ(crypt.init(2), 0u);
  EXPECT_EQ(crypt.alg_id, 2);
  EXPECT_EQ(crypt.hash("abc", 3), 0u);
  ASSERT_EQ(crypt.finish(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(crypt.txt_hashes[0]), 16), digest_of("MD5", "abc"));

  crypt.destroy();
  EXPECT_TRUE(is_empty(crypt));
  EXPECT_EQ(crypt.hash("x", 1), static_cast<uint32_t>(-1)) << "hash after destroy";
  EXPECT_EQ(test_log::text(), "");
}

TEST_F(websocket_crypt, layout_of_the_one_allocation) {
  ASSERT_EQ(crypt.init(3), 0u);
  auto* base = reinterpret_cast<uint8_t*>(crypt.txt_hashes);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(crypt.ctx), base + sizeof(void*));
  EXPECT_EQ(crypt.ctx_length, sizeof(void*));
  // pointers, handles, objects (kept by the library), then the digest at the end of the block.
  EXPECT_EQ(crypt.txt_hashes[0] + crypt.txt_length, base + crypt.all_length);
  EXPECT_EQ(crypt.all_length, crypt.txt_length + crypt.obj_length + 2 * sizeof(void*));
}

}  // namespace
