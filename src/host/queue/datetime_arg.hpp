#pragma once
// Date-times as task arguments and results. JSON has no date-time, so one
// travels as {"__datetime__": "<ISO 8601 text>"}; the launcher and the task
// decode the same instant and build the same cache keys from it.

#include "json/json.hpp"

#include <chrono>
#include <string_view>

namespace vesk::host::queue {

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr std::string_view kDateTimeTag = "__datetime__";

// {"__datetime__": "2024-05-01T12:30:00+00:00"} (microseconds only when set).
[[nodiscard]] json::Value datetime_to_json(DateTime value);
// Whether `value` is a tagged date-time.
[[nodiscard]] bool is_datetime(const json::Value& value);
// The instant of a tagged date-time. Text with a UTC offset ("Z" or ±HH:MM)
// is converted to UTC; text without one is read as UTC. Throws
// BadRequestException for anything else.
[[nodiscard]] DateTime datetime_from_json(const json::Value& value);

}  // namespace vesk::host::queue
