// websocket/backlog.cpp -- how long a connection's input has waited without a pause.
#include "websocket/backlog.h"

#include <chrono>

int64_t backlog_clock_ms() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() + 1;
}

void backlog::look(bool waiting, int64_t now) {
  if (!waiting)
    since_ = 0;
  else if (since_ == 0)
    since_ = now;
}

int64_t backlog::age_ms(int64_t now) const { return since_ == 0 ? 0 : now - since_; }

bool backlog::too_long(int64_t now) const { return since_ != 0 && now - since_ >= backlog_limit_ms; }
