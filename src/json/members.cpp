#include "json/members.hpp"

namespace vesk::json {

std::string text_member(const Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace vesk::json
