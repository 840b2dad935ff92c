#pragma once
// Limits of the SQL plugin's database work, read once at start.

#include <chrono>
#include <cstddef>

namespace vesk::host {
class ConfigService;
}  // namespace vesk::host

namespace vesk::sql {

struct SqlSettings {
  // How long opening a database connection may take (fixed).
  std::chrono::seconds connect_timeout{10};
  // How long one statement may run: VESK_SQL_STATEMENT_TIMEOUT seconds, default 60.
  std::chrono::seconds statement_timeout{60};
  // Largest answer, in bytes of memory its rows hold while it is read (its JSON
  // text is smaller): VESK_SQL_MAX_RESULT_BYTES, default 64 MiB.
  std::size_t max_result_bytes = std::size_t{64} << 20;
  // Whether a stored connection may reach loopback and link-local addresses
  // (this server's own ports, cloud metadata endpoints): VESK_SQL_ALLOW_LOOPBACK,
  // default false.
  bool allow_loopback = false;
  // Open connections kept per stored connection: VESK_SQL_POOL_SIZE, default 4.
  std::size_t pool_size = 4;
  // An idle pooled connection is closed after VESK_SQL_POOL_IDLE_SECONDS, default 60.
  std::chrono::seconds pool_idle{60};
  // Open connections of all pools together: VESK_SQL_MAX_CONNECTIONS, default 64.
  std::size_t max_connections = 64;
  // How long a call waits for a pooled connection before answering 503 (fixed).
  std::chrono::milliseconds pool_wait{10'000};

  // Fails naming the setting when a value is out of range.
  [[nodiscard]] static SqlSettings from_config(const host::ConfigService& config);
};

}  // namespace vesk::sql
