// tests/transport_stack_test.cpp -- the deepest path of a connection thread, a TLS handshake with
// a 4096-bit RSA key, fits the 64 KiB stack the server gives its threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "platform/sync.h"
#include "transport/q_tls.h"
#include "transport_support.h"

namespace {

using namespace transport_test;

constexpr uint32_t server_stack_size = 65536;  // the allocation granularity, as the slots use
constexpr uint8_t paint = 0xA5;
constexpr size_t paint_margin = 2048;  // left untouched below the painting frame

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

struct run {
  server_transport* srv;
  int32_t handshake = 99;
  int32_t received = 0;
  int32_t sent = 0;
  size_t stack_size = 0;  // usable bytes the thread has
  size_t deepest = 0;     // bytes below the top the thread reached
};

// Runs on the small stack: paints what lies below, serves one exchange, then finds the
// lowest byte that was written.
uint32_t serve(void* parameter) {
  run& r = *static_cast<run*>(parameter);
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  uint8_t* bottom = static_cast<uint8_t*>(low);
  uint8_t* top = bottom + size;
  uint8_t* here = static_cast<uint8_t*>(__builtin_frame_address(0)) - paint_margin;
  for (volatile uint8_t* p = bottom; p < here; ++p) *p = paint;

  q_tls_t& t = r.srv->tls;
  r.handshake = t.attach(server_ctx) == 0 ? t.handshake() : -1;
  if (r.handshake == 0) {
    char buf[256];
    r.received = t.recv(buf, sizeof buf);
    r.sent = t.send("OK\r\n", 4);
  }

  uint8_t* p = bottom;
  while (p < here && *p == paint) ++p;
  r.stack_size = size;
  r.deepest = static_cast<size_t>(top - p);
  return 0;
}

TEST(TransportStack, Rsa4096HandshakeFitsTheServerThreadStack) {
  if (sanitized) GTEST_SKIP() << "sanitizers enlarge every frame";
  temp_dir dir;
  EVP_PKEY* key = make_rsa_key(4096);
  ASSERT_NE(key, nullptr);
  X509* cert = make_cert(key, cert_validity{});
  std::string path = dir.file("rsa4096.pem");
  ASSERT_TRUE(write_pem(path, {cert}, key));
  ASSERT_NE(process_ctx(), nullptr);
  std::u16string name = to_u16(path);
  {
    log_capture quiet;
    ASSERT_EQ(q_tls_t::load_cer(name.c_str(), name.c_str()), 0);
  }

  struct row {
    const char* shows;
    int version;
  };
  const row rows[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};
  for (const row& v : rows) {
    SCOPED_TRACE(v.shows);
    server_transport srv;
    socket_pair pair;
    srv.tls.so = pair.server;
    run r{&srv};
    uint32_t id = 0;
    platform::thread_t th = platform::thread_create(server_stack_size, serve, &r, &id);
    ASSERT_NE(th, nullptr);
    tls_client c(pair.client, v.version, v.version);
    ASSERT_EQ(c.connect(), 1);
    ASSERT_TRUE(c.write_all("m 1 1", 5));
    char ok[4];
    ASSERT_TRUE(c.read_exact(ok, 4));
    ASSERT_EQ(platform::thread_wait(th, 120000), platform::wait_object_0);
    platform::thread_close(th);
    EXPECT_EQ(r.handshake, 0);
    EXPECT_EQ(r.received, 5);
    EXPECT_EQ(r.sent, 4);
    std::printf("[ stack    ] %s, RSA 4096: %zu of %zu bytes used, %zu left\n", v.shows, r.deepest,
                r.stack_size, r.stack_size - r.deepest);
    // The accept loop's own frames sit above the transport's: keep a quarter free for them.
    EXPECT_LT(r.deepest, r.stack_size * 3 / 4);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace
