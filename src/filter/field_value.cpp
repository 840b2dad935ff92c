#include "filter/field_value.hpp"

namespace vesk::filter {

const json::Value* get_value(const json::Value* value, std::string_view key) noexcept {
  if (value == nullptr) return nullptr;
  const json::Object* object = value->if_object();
  if (object == nullptr) return nullptr;
  const json::Value* found = object->if_contains(key);
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

const json::Value* get_field_value(const json::Object& item, std::string_view field_name) noexcept {
  const std::size_t dot = field_name.find('.');
  const json::Value* current = item.if_contains(field_name.substr(0, dot));
  if (current != nullptr && current->is_null()) current = nullptr;
  if (dot == std::string_view::npos) return current;
  std::string_view rest = field_name.substr(dot + 1);
  while (current != nullptr) {
    const std::size_t next = rest.find('.');
    current = get_value(current, rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return current;
}

}  // namespace vesk::filter
