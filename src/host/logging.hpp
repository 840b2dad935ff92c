#pragma once
// Named loggers on spdlog. The level comes from VESK_LOG_LEVEL (default "info").
// Never pass a secret (token, key, password, authorization header) to a logger.
// Every line logged for a request names it ("[request <id>]"), wherever the
// work went (a fan-out item, a lane job, a detached step, an outside call),
// so the lines of one request can be found together.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

// libfmt holds the engine every log call runs (fmt::detail::vformat_to<char>); said here, files that log skip
// their own copy (seconds of build each). Not to clang, whose mangled name is not the one GCC gave libfmt.
#if !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                              locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

namespace vesk::host {

// The logger of one module, created on first use with the process-wide sinks.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Sets the level of every logger from VESK_LOG_LEVEL ("trace" … "off").
void configure_logging(const std::string& level);

// How a log line finds the request the work running here is done for ("" for
// none). The runtime, which carries each piece of work's context, sets it
// once; this module sits below the runtime and cannot ask it itself.
using RequestIdReader = std::string (*)();
void read_request_id_with(RequestIdReader reader) noexcept;
// The request the work running here is done for, as its log lines name it.
[[nodiscard]] std::string logged_request_id();

// Test helper: records every line logged while it lives, as "<logger>|<level>|<text>".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] bool contains(const std::string& text) const;
  // The lines logged while working for the request `request_id`, in the same form.
  [[nodiscard]] std::vector<std::string> lines_of_request(const std::string& request_id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::host
