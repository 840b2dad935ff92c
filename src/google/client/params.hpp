#pragma once

// Building the parameters of a Google API call from optional request fields.

#include "json/json.hpp"

#include <optional>

namespace vesk::google::client {

// `value` as a call parameter, or null when absent: ApiRequest leaves null
// parameters out of the call, so an unset field is simply not sent.
template <class T>
[[nodiscard]] json::Value optional_param(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace vesk::google::client
