#include "sql/services/exact_values.hpp"

#include <cmath>
#include <string>

namespace vesk::sql::services {
namespace {

// 2^53: from here on, neighbouring doubles are more than 1 apart.
constexpr double kExactIntegerLimit = 9007199254740992.0;

void check_value(const std::string& field, const json::Value& value) {
  // Lists and objects go to the database as JSON text, numbers inside included.
  if (value.is_array()) {
    std::size_t index = 0;
    for (const auto& item : value.get_array()) check_value(field + "." + std::to_string(index++), item);
    return;
  }
  if (value.is_object()) {
    for (const auto& entry : value.get_object()) check_value(field + "." + std::string(entry.key()), entry.value());
    return;
  }
  if (value.is_string()) {
    if (value.get_string().find('\0') != json::String::npos) {
      throw InexactValueError(field + ": text holding a NUL character cannot be sent to the database");
    }
    return;
  }
  if (value.is_double()) {
    const double number = value.get_double();
    if (!std::isfinite(number) || (std::abs(number) >= kExactIntegerLimit && std::trunc(number) == number)) {
      throw InexactValueError(field +
                              ": the number cannot be carried exactly (beyond the range of exact 64-bit floating-point "
                              "integers); send it as a string, for example \"123456789012345678901234567890\"");
    }
  }
}

}  // namespace

void check_exact(std::string_view query, const json::Object* variables) {
  if (query.find('\0') != std::string_view::npos) {
    throw InexactValueError("query: a NUL character cannot be sent to the database");
  }
  if (variables == nullptr) return;
  for (const auto& entry : *variables) check_value("variables." + std::string(entry.key()), entry.value());
}

}  // namespace vesk::sql::services
