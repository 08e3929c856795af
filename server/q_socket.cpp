// server/q_socket.cpp -- the server constructor: slots, configuration, buffer regions, threads.
#include "server/q_socket.h"

#include <cstdlib>

#include "console/log.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "slot/teardown.h"
#include "websocket/loops.h"

namespace {

constexpr uint32_t region_page = 4096;
// A half that is not TCP's is capped to what one datagram carries.
constexpr uint32_t datagram_payload_max = 65112;
constexpr uint32_t datagram_half = 65536;
constexpr uint64_t region_limit = uint64_t{1} << 32;

[[noreturn]] void exit_process(uint32_t code) { std::exit(static_cast<int>(code)); }

}  // namespace

Q_SOCKET::Q_SOCKET(const Q_DEFAULTS& defaults) : defaults_(defaults) {
  // 1, 2. The pool learns the large-page unit and the system's page sizes; 3. the slots exist
  // already (members are built before the body runs, in position order).
  pool.init();
  const uint32_t unit = pool.unit;

  // 4.
  constructed = 0;
  if (config() != 0) return;

  // 5.
  constructed = 1;
  platform::set_process_locale();

  // 6. Region sizing.
  uint32_t p = packet_length_r;
  if (p == 0 || p > unit) {
    p = unit;
    packet_length_r = unit;
  }
  uint32_t half;
  if (so_protocol != platform::ipproto_tcp && p > datagram_payload_max) {
    packet_length_r = datagram_payload_max;
    half = datagram_half;
  } else {
    half = (p + region_page - 1) / region_page * region_page;
  }

  // Regions that add up to 4 GiB or more do not fit the 32-bit sizes of the pool.
  const uint64_t region_bytes = uint64_t{connections} * 2 * half;
  if (region_bytes >= region_limit) {
    log_out("!! Q_SOCKET  %u connections of 2 x %u bytes need %llu MB of buffers, 4096 MB or more: "
            "not started\n\n",
            connections, half, static_cast<unsigned long long>(region_bytes >> 20));
    constructed = 0;
    return;
  }

  // 7.
  pool.verbose = 1;
  const uint32_t bytes = static_cast<uint32_t>(region_bytes);
  const uint32_t units = bytes / unit + (bytes % unit ? 1 : 0);
  pool.allocate(units);
  if (!pool.base) exit_process(1);

  // 8.
  thread_stack_size = pool.granularity;

  // 9.
  served_connections = connections;
  uint8_t* base = pool.base;
  for (uint32_t i = 0; i < connections; ++i) {
    Q_TASK& t = tasks[i];
    t.progress = progress;
    t.print_once = print_once;
    t.print = print;
    t.write = write;
    t.ram_size = packet_length_r;
    t.ram = base + uint64_t{i} * 2 * half;
    t.ram_out = t.ram + half;
    t.ws.tls.p_recv = t.ram;
    t.ws.tls.p_recv_size = t.ram_size;
    t.running = 1;

    t.event_r.create(false);
    uint32_t failed = t.thread_r.start(bootstrap_r, &t);
    if (failed == 0 && write) {
      t.event_w.create(false);
      failed = t.thread_w.start(bootstrap_w, &t);
    }
    if (failed != 0)
      exit_process(report_error(failed, "CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)"));
  }

  // 10.
  event_p.create(false);
  if (thread_p.start(bootstrap_p, static_cast<Q_SLOT*>(&tasks[0])) != 0) {
    uint32_t code = platform::last_error();
    if (code != 0) exit_process(report_error(code, "CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)"));
  }
}
