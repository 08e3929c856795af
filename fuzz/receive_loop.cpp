// fuzz/receive_loop.cpp -- frame bytes through the real receive loop of a slot after an upgrade,
// with its writer, the stream cut into reads at fuzzer-chosen boundaries.
//
// One slot with the fake desktop, its writer thread running as in the server. Each input: the
// first bytes choose the receive region's size and the boundaries, the rest is the stream. The
// slot is upgraded by the real handshake (a fixed RFC 6455 request), then its reader runs the
// receive loop on a socket pair whose other end a feeder thread writes, one piece at a time, each
// once the reader has taken the last. The same stream is then served again in one piece.
//
// Checked: the loop ends, with result 0; what the client gets back is a run of whole server
// frames, acknowledgements and pongs, with at most one close frame and that one last; and
// whatever the boundaries, the desktop gets the same calls and the close is the same; before a
// close of the server's, acknowledgements come in both runs or in neither, and the last pong is
// the same. Fragmented messages are
// gathered in the region, so the cuts fall inside them as anywhere else.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/pointer.h"
#include "tests/support/fake_desktop.h"
#include "websocket/loops.h"
#include "websocket/q_task.h"

// The accept loop's flag, which the writer reads; the accept loop itself is not linked here.
std::atomic<uint8_t> stopping{0};

namespace {

// From the smallest region the accept loop serves (a smaller one is closed before the upgrade),
// where the acknowledgements and pongs still fit the outgoing half.
constexpr uint32_t region_sizes[] = {256, 300, 512, 1024, 4096};
constexpr char upgrade_request[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

fake::desktop* desktop = nullptr;
Q_TASK* task = nullptr;
std::thread writer;

// What one run gave: the client's bytes, split into frames, and the desktop's calls.
struct served {
  std::string replies;
  std::vector<std::string> pongs;
  uint32_t oks = 0;
  int32_t close_code = -1;  // none
  std::vector<std::string> calls;
};

// Takes the server frames in `bytes` apart; false when they are not a run of whole frames of the
// kinds the server sends, with a close only at the end.
bool split_frames(const std::string& bytes, served* s) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (s->close_code >= 0) return false;  // something after the close
    if (bytes.size() - at < 2) return false;
    const auto b0 = static_cast<uint8_t>(bytes[at]);
    const auto n = static_cast<uint8_t>(bytes[at + 1]);
    if (n > 125 || bytes.size() - at - 2 < n) return false;
    std::string payload = bytes.substr(at + 2, n);
    if (b0 == 0x81 && payload == "OK\r\n") {
      ++s->oks;
    } else if (b0 == 0x8A) {
      s->pongs.push_back(payload);
    } else if (b0 == 0x88 && n == 2) {
      s->close_code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
    } else {
      return false;
    }
    at += 2 + n;
  }
  return true;
}

int unread(int so) {
  int n = 0;
  return ioctl(so, FIONREAD, &n) == 0 ? n : 0;
}

// One connection: the stream in `pieces` through the receive loop; what came of it.
served serve(const std::string& stream, const std::vector<size_t>& cuts, uint32_t ram_size,
             std::vector<uint8_t>& region) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fuzz::fail(__FILE__, __LINE__, "socketpair", "%d", errno);
  const int client = pair[1];

  desktop->cursor = {0, 0};
  desktop->clear_calls();
  task->mouse = Q_MOUSE{};
  task->ram = region.data();
  task->ram_out = region.data() + ram_size;
  task->ram_size = ram_size;

  // As the accept loop does for a connection: the flags, the upgrade, then open.
  Q_WS& ws = task->ws;
  ws.serial.fetch_add(1);
  task->connected = 1;
  ws.tls.so = pair[0];
  ws.send_buf = task->ram_out;
  ws.send_size = ram_size;
  ws.incomplete = ws.more = ws.fragmented = 0;
  std::vector<char> request(upgrade_request, upgrade_request + sizeof upgrade_request);
  static char response[c_header_server_size];
  int32_t answered = ws.upgrade(request.data(), static_cast<int32_t>(sizeof upgrade_request - 1), response);
  Q_FUZZ_CHECK(answered > 0 && ws.version.load() == 13, "the fixed upgrade was refused: %d", answered);
  ws.opcode_mode = 1;
  ws.utf8_pending = 3;
  ws.utf8_start = 1;
  ws.open = 1;
  task->upgraded = 1;
  task->event_w.signal();

  std::atomic<bool> reader_done{false};
  std::thread feeder([&] {
    size_t at = 0, next = 0;
    while (at < stream.size() && !reader_done.load()) {
      size_t n = cuts.empty() ? stream.size() - at : std::min(cuts[next++ % cuts.size()], stream.size() - at);
      ssize_t sent = ::send(client, stream.data() + at, n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      at += static_cast<size_t>(sent);
      // The next piece once the reader has taken this one, so that each read ends at a cut.
      while (unread(pair[0]) > 0 && !reader_done.load()) std::this_thread::yield();
    }
    ::shutdown(client, SHUT_WR);
  });
  const int32_t result = recv_loop(task);
  reader_done = true;
  feeder.join();
  Q_FUZZ_CHECK(result == 0, "the receive loop ended with %d", result);

  // The writer sends what it owes, or gives up once the connection is gone; then the close.
  while (ws.handoffs_done.load() != ws.handoffs.load() && task->connected.load()) std::this_thread::yield();
  ws.tls.close();
  task->upgraded = 0;
  ws.open = 0;

  served s;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    s.replies.append(chunk, static_cast<size_t>(n));
  }
  ::close(client);
  Q_FUZZ_CHECK(split_frames(s.replies, &s), "the client got %zu bytes that are not whole server frames in order",
               s.replies.size());
  s.calls = desktop->calls;
  return s;
}

void stop_writer() {
  task->running = 0;
  task->event_w.close();
  if (writer.joinable()) writer.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  desktop = new fake::desktop;
  use_mickeys = 0;
  task = new Q_TASK;
  task->write = 1;
  task->running = 1;
  task->event_r.create(false);
  task->event_w.create(false);
  writer = std::thread([] { bootstrap_w(task); });
  fuzz::at_end(stop_writer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint32_t ram_size = region_sizes[in.byte() % std::size(region_sizes)];
  std::vector<size_t> cuts(in.byte() % 16);
  for (size_t& c : cuts) c = 1 + in.byte() % 64;
  const std::string stream(reinterpret_cast<const char*>(in.data), in.size);
  if (!task->running.load()) return 0;  // the writer has left: nothing more to serve

  std::vector<uint8_t> region(2 * ram_size);
  const served cut = serve(stream, cuts, ram_size, region);
  const served whole = serve(stream, {}, ram_size, region);

  Q_FUZZ_CHECK(cut.calls == whole.calls, "the desktop got %zu calls cut, %zu whole", cut.calls.size(),
               whole.calls.size());
  Q_FUZZ_CHECK(cut.close_code == whole.close_code, "close %d cut, %d whole", cut.close_code, whole.close_code);
  // Before the server's close everything owed has gone out: acknowledgements in both runs or in
  // neither, and the last ping's pong (a later ping replaces a pong not yet sent, so the count
  // depends on timing). When the peer closes first, what was still owed is dropped.
  if (cut.close_code >= 0) {
    Q_FUZZ_CHECK((cut.oks == 0) == (whole.oks == 0), "%u acknowledgements cut, %u whole", cut.oks, whole.oks);
    Q_FUZZ_CHECK(cut.pongs.empty() == whole.pongs.empty(), "%zu pongs cut, %zu whole", cut.pongs.size(),
                 whole.pongs.size());
    if (!cut.pongs.empty()) Q_FUZZ_CHECK(cut.pongs.back() == whole.pongs.back(), "the last pongs differ");
  }
  return 0;
}
