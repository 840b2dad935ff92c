#include "web/headers.hpp"

#include <algorithm>

namespace vesk::web {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = detail::ascii_lower_byte(c);
  return out;
}

const std::string* Headers::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : entries_) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  if (const auto* value = find(name)) return *value;
  return std::nullopt;
}

std::string Headers::value_or(std::string_view name, std::string_view fallback) const {
  if (const auto* value = find(name)) return *value;
  return std::string(fallback);
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::put_at(std::size_t at, std::string_view name, std::string_view value) {
  if (at == entries_.size()) {
    entries_.emplace_back(name, value);
    return;
  }
  Entry& entry = entries_[at];
  entry.first.assign(name);
  entry.second.assign(value);
}

void Headers::truncate(std::size_t count) noexcept {
  if (count < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(count), entries_.end());
}

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  const auto keep = static_cast<std::size_t>(first - entries_.begin());
  auto tail = std::remove_if(entries_.begin() + static_cast<std::ptrdiff_t>(keep) + 1, entries_.end(),
                             [&](const Entry& e) { return iequals(e.first, entries_[keep].first); });
  entries_.erase(tail, entries_.end());
}

std::size_t Headers::remove(std::string_view name) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
  return before - entries_.size();
}

}  // namespace vesk::web
