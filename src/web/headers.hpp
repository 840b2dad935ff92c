#pragma once
// HTTP header fields: names compare without regard to case, but the order of
// arrival and the spelling the sender used are kept, so a proxied answer goes
// out as it came in.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::web {

namespace detail {
[[nodiscard]] constexpr char ascii_lower_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace detail

// ASCII case-insensitive equality, the comparison HTTP field names use. Inline:
// every request's head is read through it.
[[nodiscard]] inline bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::ascii_lower_byte(a[i]) != detail::ascii_lower_byte(b[i])) return false;
  }
  return true;
}

// Lower-cased ASCII copy.
[[nodiscard]] std::string ascii_lower(std::string_view text);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // The first value under `name`, or nullptr; valid until the headers change.
  [[nodiscard]] const std::string* find(std::string_view name) const noexcept;
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] std::string value_or(std::string_view name, std::string_view fallback) const;
  [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

  // Room for `count` fields, so filling them grows the list once.
  void reserve(std::size_t count) { entries_.reserve(count); }
  // Appends one more field (repeated names are allowed, e.g. Set-Cookie).
  void add(std::string name, std::string value);
  // Replaces every field of that name by one, at the place of the first.
  void set(std::string name, std::string value);
  // Removes every field of that name; returns how many there were.
  std::size_t remove(std::string_view name);

  // Refilling a list in place: `put_at` writes field `at` (at most size())
  // over the one there, keeping its strings' room, and `truncate` drops the
  // rest. A list refilled request after request allocates only where a
  // field outgrows the one it replaces.
  void put_at(std::size_t at, std::string_view name, std::string_view value);
  void truncate(std::size_t count) noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  // Every field in order of arrival, borrowed.
  [[nodiscard]] std::span<const Entry> entries() const noexcept { return entries_; }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace vesk::web
