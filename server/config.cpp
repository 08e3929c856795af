// server/config.cpp -- the configuration: compiled-in defaults, the registry value, TLS set-up,
// clamps and the configuration block.
#include <cstring>

#include "console/log.h"
#include "input/pointer.h"
#include "server/q_socket.h"
#include "server/registry.h"
#include "transport/q_tls.h"
#include "websocket/handshake_key.h"

namespace {

// HKEY_CURRENT_USER\SOFTWARE\dornhelm\framewick\pen, value "use_mickeys".
constexpr const char* pen_subkey = "SOFTWARE\\dornhelm\\framewick\\pen";
constexpr const char* use_mickeys_value = "use_mickeys";
// Beside it: "pairing" (REG_DWORD, on when not 0) and the key it keeps, "pairing_key" (REG_SZ).
constexpr const char* pairing_value = "pairing";
constexpr const char* pairing_key_value = "pairing_key";

// With pairing on: the kept key, or a new one, kept for the next start so that a phone's
// bookmark stays good. A key that cannot be kept serves this run only, and says so.
void set_up_pairing() {
  uint32_t on = 0;
  pairing.on = 0;
  if (read_reg_dword(platform::reg_current_user(), pen_subkey, pairing_value, &on) != 0 || on == 0) return;
  char kept[pairing_key_digits + 1] = {};
  if (read_reg_text(platform::reg_current_user(), pen_subkey, pairing_key_value, kept, sizeof kept) == 0 &&
      is_pairing_key(kept)) {
    std::memcpy(pairing.key, kept, sizeof kept);
    pairing.on = 1;
    return;
  }
  if (make_pairing_key(pairing.key) != 0) {
    log_out("!! pairing: no random key could be made; every upgrade is refused\n");
    pairing.on = 1;
    std::memset(pairing.key, 0, sizeof pairing.key);
    return;
  }
  pairing.on = 1;
  const uint32_t e = write_reg_text(platform::reg_current_user(), pen_subkey, pairing_key_value, pairing.key);
  if (e != 0) report_error(e, "!! pairing: the new key cannot be kept; it holds until the server stops");
}

}  // namespace

int32_t Q_SOCKET::config() {
  // 1. The compiled-in defaults.
  progress = defaults_.progress;
  listen = defaults_.listen;
  print_once = defaults_.print_once;
  print = defaults_.print;
  verbose = defaults_.verbose;
  write = defaults_.write;
  std::memset(addr_local, 0, sizeof addr_local);
  std::memset(addr_remote, 0, sizeof addr_remote);
  std::memcpy(addr_local, defaults_.addr_local, sizeof addr_local - 1);
  std::memcpy(addr_remote, defaults_.addr_remote, sizeof addr_remote - 1);
  port_local = defaults_.port_local;
  port_remote = defaults_.port_remote;
  connections = defaults_.connections;
  packet_length_r = defaults_.packet_length_r;
  so_type = defaults_.so_type;
  so_protocol = defaults_.so_protocol;
  upgrade_limit_ms = defaults_.upgrade_limit_ms;

  // 2. How pointer motion reaches the desktop.
  uint32_t stored = 0;
  if (read_reg_dword(platform::reg_current_user(), pen_subkey, use_mickeys_value, &stored) == 0)
    use_mickeys = stored != 0 ? 1 : 0;
  set_up_pairing();

  // 3, 4. TLS: the context, then the certificate, whether or not the context was made.
  if (listen && !tls_available) tls_context_create();
  (void)q_tls_t::load_cer(default_certificate_file, default_certificate_file);

  // 5. Clamps.
  if (connections == 0) {
    connections = default_connections;
  } else if (connections > max_connections) {
    connections = max_connections;
    log_out("!! Q_SOCKET::config()  number of connections reduced to: %u\n\n", connections);
  }

  // 6.
  if (print_once) print = 1;

  // 7.
  if (verbose) {
    log_out(":: config ::\n");
    log_out("  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n", print, print_once,
            listen, write, connections);
    log_out("  verbose:%u, quiet:%u, packet_length_r:%llu\n", verbose, progress == 0 ? 1u : 0u,
            static_cast<unsigned long long>(packet_length_r));
    log_out("  so_type:%u, so_protocol:%u\n", static_cast<unsigned>(so_type),
            static_cast<unsigned>(so_protocol));
    log_out("  addr_local  %s:%u\n", addr_local, port_local);
    log_out("  addr_remote %s:%u\n\n", addr_remote, port_remote);
    log_out(":: ------ ::\n");
  }

  // 8.
  if ((listen && port_local != 0) || (addr_remote[0] != 0 && port_remote != 0)) return 0;
  return -1;
}
