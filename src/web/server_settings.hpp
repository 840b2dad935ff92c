#pragma once
// Settings of the HTTP transport, read once at start-up.

#include <cstddef>

namespace vesk::host {
class ConfigService;
}

namespace vesk::web {

struct ServerSettings {
  // VESK_HTTP_THREADS: workers serving connections (each holds one connection,
  // idle keep-alive included). Default 64.
  std::size_t threads = 64;
  // VESK_MAX_BODY_BYTES: largest request body; beyond it the answer is 413.
  // Default 32 MiB.
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  // VESK_HTTP_MAX_HEADER_COUNT: most header fields one request may carry (431 beyond). Default 100.
  std::size_t max_header_count = 100;
  // VESK_HTTP_MAX_HEADER_BYTES: most bytes of all header names and values
  // together (431 beyond); one line is also capped at 8 KiB. Default 64 KiB.
  std::size_t max_header_bytes = 64 * 1024;
  // VESK_HTTP_READ_TIMEOUT_SECONDS: longest wait for more request bytes. Default 10.
  long read_timeout_seconds = 10;
  // VESK_HTTP_WRITE_TIMEOUT_SECONDS: longest wait for the peer to take answer bytes. Default 30.
  long write_timeout_seconds = 30;
  // VESK_HTTP_KEEP_ALIVE_SECONDS: how long an idle connection stays open. Default 5.
  long keep_alive_seconds = 5;
  // VESK_HTTP_KEEP_ALIVE_MAX_REQUESTS: requests served on one connection before it is closed. Default 1000.
  std::size_t keep_alive_max_requests = 1000;

  // Reads every field; a value that is not a positive integer throws
  // std::invalid_argument naming the setting.
  [[nodiscard]] static ServerSettings from_config(const host::ConfigService& config);
};

}  // namespace vesk::web
