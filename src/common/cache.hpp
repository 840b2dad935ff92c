#pragma once
// The one form of structured values in the host cache, shared by the server
// and the task workers: a plain text is stored as it is, anything else as its
// JSON text (Python json.dumps layout, non-ASCII as \u escapes).
//
// Reading gives back exactly what was written. A text that would itself read
// as JSON ("42", "true", "{...}") is therefore stored JSON-quoted, so it comes
// back as the text and not as the number, boolean or map it looks like.

#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::common {

// Throws std::invalid_argument for a text that is not valid UTF-8 (bytes have
// no JSON form).
[[nodiscard]] std::string serialize_cache_data(const json::Value& data);

// The stored value: the parsed JSON, or the text itself when it is not JSON.
// NaN, Infinity and -Infinity, which values stored by earlier versions may
// hold, read as those doubles; values stored now hold only standard JSON (the
// writer's null and largest doubles for them, json.hpp). Throws std::invalid_argument for
// bytes that are not valid UTF-8. Callers check for an absent entry first.
[[nodiscard]] json::Value deserialize_cache_data(std::string_view data);

}  // namespace vesk::common
