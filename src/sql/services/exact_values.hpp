#pragma once
// What a statement can carry unchanged. A NUL cuts text short in both
// databases' protocols, and a JSON number too large for a double has already
// lost digits (or become infinite) when it was read; either would reach the
// database as a different value, so the call is refused instead.

#include "host/errors.hpp"
#include "json/json.hpp"

#include <string_view>

namespace vesk::sql::services {

// 422, naming the field ("query", "variables.<name>").
class InexactValueError : public host::VeskException {
 public:
  explicit InexactValueError(std::string message) : host::VeskException(std::move(message), 422) {}
};

// Throws InexactValueError for a NUL in the statement or in a text value, and
// for a number that is infinite or an integer beyond ±2^53 (where doubles no
// longer hold every integer, so its digits cannot be trusted).
void check_exact(std::string_view query, const json::Object* variables);

}  // namespace vesk::sql::services
