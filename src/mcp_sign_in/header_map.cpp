#include "mcp_sign_in/header_map.hpp"

namespace vesk::mcp_sign_in {

void HeaderMap::set(std::string name, std::string value) {
  for (auto& [present, old] : entries_) {
    if (present == name) {
      old = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

const std::string* HeaderMap::find(std::string_view name) const noexcept {
  for (const auto& [present, value] : entries_) {
    if (present == name) return &value;
  }
  return nullptr;
}

json::Object HeaderMap::to_json() const {
  json::Object object;
  for (const auto& [name, value] : entries_) object[name] = value;
  return object;
}

HeaderMap HeaderMap::from_json(const json::Object& object) {
  HeaderMap map;
  for (const auto& [name, value] : object) {
    if (value.is_string()) map.set(std::string(name), std::string(value.get_string()));
  }
  return map;
}

}  // namespace vesk::mcp_sign_in
