// websocket/backlog.h -- the bound on a client that writes faster than the desktop takes its
// commands: how long its input has waited without a pause, and when that is too long.
#pragma once
#include <cstdint>

// A connection's input may wait without a pause (each read ends with more of it waiting) for at
// most this long; after it the reader carries out nothing more of the client's and closes the
// connection. A page sends at most a message a frame, which the reader carries out long before
// the next, so its input never waits from one read to the next for long; a client that floods
// the server fills its own kernel's buffer meanwhile, which would otherwise go on being carried
// out long after the client has stopped, and even after it has gone.
constexpr int64_t backlog_limit_ms = 10000;

// The bound's clock: milliseconds of a steady clock, never 0.
int64_t backlog_clock_ms();

// The reader's record of its connection's backlog; the clock is the caller's, so that tests
// drive it by hand. Reader thread only.
class backlog {
 public:
  // What the reader saw at the end of a read at `now`: whether more of the client's input was
  // already waiting. The backlog runs from the first read that ended so to the first that did not.
  void look(bool waiting, int64_t now);
  // Whether the backlog has run backlog_limit_ms or longer at `now`.
  bool too_long(int64_t now) const;
  // How long the backlog has run at `now`; 0 when there is none.
  int64_t age_ms(int64_t now) const;

 private:
  int64_t since_ = 0;  // 0: none
};
