#include "web/params.hpp"

namespace vesk::web {

const std::string* Params::find(std::string_view name) const noexcept {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> Params::get(std::string_view name) const {
  if (const auto* value = find(name)) return *value;
  return std::nullopt;
}

std::string Params::value_or(std::string_view name, std::string_view fallback) const {
  if (const auto* value = find(name)) return *value;
  return std::string(fallback);
}

std::vector<std::string> Params::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (key == name) out.push_back(value);
  }
  return out;
}

void Params::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

}  // namespace vesk::web
