#pragma once
// What a service answered. Any status is a normal answer here: each service
// client decides what a non-2xx status means for its callers.

#include "http/headers.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // decoded bytes (content encodings such as gzip already undone)

  [[nodiscard]] bool ok() const noexcept { return status >= 200 && status < 300; }
  // First value of a header field, by case-insensitive name.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // The body as JSON; throws json::ParseError when it is not.
  [[nodiscard]] json::Value json() const { return json::parse(body); }
};

}  // namespace vesk::http
