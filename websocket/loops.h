// websocket/loops.h -- the two loops of an upgraded connection: receive, and acknowledge.
#pragma once
#include <cstdint>

#include <atomic>

struct Q_TASK;

// Set by the accept loop when accept has failed for good; the writers leave after it.
extern std::atomic<uint8_t> stopping;

// The acknowledgement of every batch of carried-out commands.
extern const char msg_empy_line[5];

// Whether a receive's socket code says the peer aborted or reset the connection: its leaving,
// not a fault to report.
bool peer_left(uint32_t code);

// Reader thread: frames in, commands out; 0 or the socket error that ended it.
int32_t recv_loop(Q_TASK* task);
// Writer thread routine (parameter: the slot).
uint32_t bootstrap_w(void* task);
int32_t write_loop(Q_TASK* task);
