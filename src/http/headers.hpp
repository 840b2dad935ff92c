#pragma once
// HTTP header fields in the order they were added. Names compare without regard
// to case, as HTTP requires; a name may occur more than once (Set-Cookie, Link).

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {

// True when two header names are the same field (ASCII case-insensitive).
[[nodiscard]] bool same_header_name(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries);

  // Adds a field, keeping any earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of the field, if present.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // Every value of the field, in order.
  [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const;

  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vesk::http
