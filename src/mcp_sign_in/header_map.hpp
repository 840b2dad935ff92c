#pragma once
// The header map of one MCP tool call: names in the letter case they were
// given, insertion order kept. Setting a name that is present (exactly, case
// included) replaces its value in place; a new name is appended.

#include "caller_key/http_headers.hpp"
#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::mcp_sign_in {

class HeaderMap {
 public:
  HeaderMap() = default;
  explicit HeaderMap(caller_key::HeaderPairs entries) : entries_(std::move(entries)) {}

  void set(std::string name, std::string value);
  // The value under exactly `name`, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view name) const noexcept;

  [[nodiscard]] const caller_key::HeaderPairs& entries() const noexcept { return entries_; }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

  // As a JSON object (for keeping it among an access token's claims) and back;
  // members that are not text are skipped when reading.
  [[nodiscard]] json::Object to_json() const;
  [[nodiscard]] static HeaderMap from_json(const json::Object& object);

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  caller_key::HeaderPairs entries_;
};

}  // namespace vesk::mcp_sign_in
