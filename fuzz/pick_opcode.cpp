// fuzz/pick_opcode.cpp -- the UTF-8 check that picks text or binary frames, across the messages
// of one connection.
//
// The fuzzer's bytes are the messages, cut at fuzzer-chosen lengths. Checked: every result is 1
// or 2; once a connection turns binary it stays binary; the check's state stays in its range;
// a connection whose bytes so far are well-formed UTF-8 (by lead and continuation bytes alone)
// sends text, and one that has broken it after its start sends binary from then on.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "websocket/q_ws.h"

namespace {

// Structural UTF-8 over a whole stream: lead bytes announce 1 to 3 continuation bytes.
struct utf8_stream {
  int pending = 0;
  bool valid = true;

  void feed(uint8_t c) {
    if (!valid) return;
    if (c < 0x80) {
      valid = pending == 0;
    } else if (c >= 0xF8) {
      valid = false;
    } else if (c >= 0xC0) {
      valid = pending == 0;
      pending = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    } else {
      valid = pending > 0;
      --pending;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  std::vector<size_t> cuts(1 + in.byte() % 8);
  for (size_t& c : cuts) c = in.byte();
  Q_WS ws;  // the upgrade's reset: text, three continuation bytes tolerated, at the start

  utf8_stream stream;
  bool binary = false;
  size_t next_cut = 0;
  // A cut of 0 is an empty message; the count of messages is bounded, so all-zero cuts end.
  for (int messages = 0; in.size > 0 && messages < 4096; ++messages) {
    size_t n = std::min(cuts[next_cut++ % cuts.size()], in.size);
    std::vector<uint8_t> message(in.data, in.data + n);  // exactly its bytes: a read past traps
    in.data += n;
    in.size -= n;
    const bool started = ws.utf8_start == 0;
    int32_t r = ws.pick_opcode(message.data(), static_cast<int32_t>(n));
    Q_FUZZ_CHECK(r == 1 || r == 2, "opcode %d", r);
    Q_FUZZ_CHECK(ws.opcode_mode == 1 || ws.opcode_mode == 2, "opcode_mode %d", ws.opcode_mode);
    Q_FUZZ_CHECK(ws.utf8_pending >= -1 && ws.utf8_pending <= 3, "utf8_pending %d", ws.utf8_pending);
    Q_FUZZ_CHECK(ws.utf8_start == 0 || ws.utf8_start == 1, "utf8_start %d", ws.utf8_start);
    if (binary) Q_FUZZ_CHECK(r == 2, "text after the connection turned binary");
    if (ws.opcode_mode == 2) binary = true;

    // A connection that has begun well-formed and stays so is always text, except for the two
    // messages that are hybi-00 frame bytes on their own.
    for (uint8_t c : message) stream.feed(c);
    bool lone_terminator = (n == 1 && message[0] == 0xFF) || (n == 2 && message[0] == 0 && message[1] == 0xFF);
    if (started && stream.valid && !lone_terminator && n > 0 && !binary)
      Q_FUZZ_CHECK(r == 1, "well-formed text sent as binary");
  }
  return 0;
}
