#pragma once
// How a failed tool call is described. The system's own errors carry
// messages written for callers; any other exception's text may hold what the
// failed call held (URLs, credentials), so callers get a generic text and the
// log gets the exception's kind, never its text.

#include <exception>
#include <string>

namespace vesk::handler {

inline constexpr const char* kInternalErrorMessage = "Internal Server Error";

[[nodiscard]] std::string caller_message(const std::exception& error);
[[nodiscard]] std::string log_message(const std::exception& error);
// For a failed tool call: a message of the system's own errors may quote what
// the caller sent (a database quotes the statement it refused, the password
// of an ALTER ROLE included), so the log gets the kind and status only.
[[nodiscard]] std::string call_log_message(const std::exception& error);

}  // namespace vesk::handler
