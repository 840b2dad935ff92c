#pragma once
// What a service answered. Any status is a normal answer here: each service
// client decides what a non-2xx status means for its callers.

#include "host/runtime/memory_budget.hpp"
#include "http/headers.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

// The room of an answer's body in the process's memory budget, given back
// with the answer. A copy is the copier's own and counts nothing.
struct HeldBody {
  host::runtime::Permit reservation;

  HeldBody() = default;
  HeldBody(HeldBody&&) noexcept = default;
  HeldBody& operator=(HeldBody&&) noexcept = default;
  HeldBody(const HeldBody&) noexcept {}
  HeldBody& operator=(const HeldBody& other) noexcept {
    if (this != &other) reservation.release();
    return *this;
  }
  ~HeldBody() = default;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // decoded bytes (content encodings such as gzip already undone)
  HeldBody held;     // the body's room, counted as it was read

  [[nodiscard]] bool ok() const noexcept { return status >= 200 && status < 300; }
  // First value of a header field, by case-insensitive name.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // The body as JSON; throws json::ParseError when it is not.
  [[nodiscard]] json::Value json() const { return json::parse(body); }
};

}  // namespace vesk::http
