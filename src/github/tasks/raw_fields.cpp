#include "github/tasks/raw_fields.hpp"

#include <stdexcept>
#include <string>

namespace vesk::github::raw_fields {

json::Value member_of(const json::Object& raw, std::string_view key, std::string_view inner) {
  const auto* value = raw.if_contains(key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_object()) {
    if ((value->is_string() && value->get_string().empty()) || (value->is_bool() && !value->get_bool())) return nullptr;
    throw std::invalid_argument("\"" + std::string(key) + "\" is not an object");
  }
  const auto* found = value->get_object().if_contains(inner);
  return found ? *found : json::Value(nullptr);
}

json::Array names_of(const json::Object& raw, std::string_view key, std::string_view inner) {
  const auto* value = raw.if_contains(key);
  if (value == nullptr) return {};
  if (!value->is_array()) throw std::invalid_argument("\"" + std::string(key) + "\" is not a list");
  json::Array out;
  for (const auto& element : value->get_array()) {
    if (!element.is_object()) throw std::invalid_argument("an entry of \"" + std::string(key) + "\" is not an object");
    const auto* found = element.get_object().if_contains(inner);
    out.push_back(found ? *found : json::Value(nullptr));
  }
  return out;
}

}  // namespace vesk::github::raw_fields
