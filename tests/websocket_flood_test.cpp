// tests/websocket_flood_test.cpp -- the bound on a client that writes faster than its commands
// are carried out, on a hand-driven clock: a page never meets it, a flood does.
#include <gtest/gtest.h>

#include "websocket/backlog.h"

namespace {

constexpr int64_t frame_ms = 16;  // a page sends at most one message per animation frame

TEST(backlog, a_page_never_meets_the_bound) {
  // An hour of a message a frame. Now and then a read ends while the next message is already
  // there (two came close together), never two reads in a row.
  backlog queue;
  int64_t now = 1;
  for (int64_t i = 0; i < 3600 * 1000 / frame_ms; ++i, now += frame_ms) {
    queue.look(i % 3 == 0, now);
    ASSERT_FALSE(queue.too_long(now)) << i;
    ASSERT_LE(queue.age_ms(now), frame_ms) << i;
  }
}

TEST(backlog, an_idle_page_never_meets_the_bound) {
  // Hours between messages: nothing waits at the end of a read.
  backlog queue;
  for (int64_t now = 1; now < 24 * 3600 * 1000; now += 3600 * 1000) {
    queue.look(false, now);
    EXPECT_FALSE(queue.too_long(now));
  }
}

TEST(backlog, a_flood_meets_it_at_the_bound) {
  struct step {
    const char* what;
    int64_t now;  // since the first read that ended with more waiting
    bool too_long;
  };
  constexpr int64_t t0 = 5000;
  constexpr step cases[] = {
      {"just begun", t0, false},
      {"a frame later", t0 + frame_ms, false},
      {"3 s", t0 + 3000, false},
      {"a millisecond short", t0 + backlog_limit_ms - 1, false},
      {"at the bound", t0 + backlog_limit_ms, true},
      {"as long as the fault was measured", t0 + 207000, true},
  };
  for (const step& c : cases) {
    backlog queue;
    // Every read meanwhile ends with more waiting; the backlog runs from the first of them.
    for (int64_t t = t0; t < c.now; t += 4) queue.look(true, t);
    queue.look(true, c.now);
    EXPECT_EQ(queue.too_long(c.now), c.too_long) << c.what;
    EXPECT_EQ(queue.age_ms(c.now), c.now - t0) << c.what;
  }
}

TEST(backlog, a_read_that_empties_the_queue_starts_the_count_again) {
  backlog queue;
  int64_t now = 1;
  queue.look(true, now);
  now += backlog_limit_ms - 1;
  queue.look(false, now);  // the reader caught up
  EXPECT_EQ(queue.age_ms(now), 0);
  EXPECT_FALSE(queue.too_long(now));
  queue.look(true, now + 1);
  EXPECT_FALSE(queue.too_long(now + backlog_limit_ms));
  EXPECT_TRUE(queue.too_long(now + 1 + backlog_limit_ms));
}

TEST(backlog, the_clock_is_steady_and_never_zero) {
  const int64_t a = backlog_clock_ms();
  const int64_t b = backlog_clock_ms();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
