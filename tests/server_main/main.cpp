// The server program with other compiled-in defaults, for end-to-end tests that must not take
// port 81 or that need more connections: Q_TEST_PORT, Q_TEST_CONNECTIONS, Q_TEST_PACKET,
// Q_TEST_WRITE, Q_TEST_PROGRESS, Q_TEST_PRINT_ONCE, Q_TEST_VERBOSE and Q_TEST_UPGRADE_LIMIT_MS
// override the defaults.
#include <cstdlib>

#include "app/entry.h"

namespace {

template <typename T>
void take(const char* name, T* field) {
  if (const char* v = std::getenv(name)) *field = static_cast<T>(std::strtoul(v, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  Q_DEFAULTS d;
  take("Q_TEST_PORT", &d.port_local);
  take("Q_TEST_CONNECTIONS", &d.connections);
  take("Q_TEST_PACKET", &d.packet_length_r);
  take("Q_TEST_WRITE", &d.write);
  take("Q_TEST_PROGRESS", &d.progress);
  take("Q_TEST_PRINT_ONCE", &d.print_once);
  take("Q_TEST_VERBOSE", &d.verbose);
  take("Q_TEST_UPGRADE_LIMIT_MS", &d.upgrade_limit_ms);
  return q_main(argc, argv, d);
}
