#pragma once
// Every header a caller sent in one request, looked up regardless of the letter case of
// its name. Made once per request and only read afterwards.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::caller_key {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// Request headers as they arrived (names as the sender spelled them), borrowed.
using HeaderSpan = std::span<const std::pair<std::string, std::string>>;

class HttpHeaders {
 public:
  HttpHeaders() = default;
  // Names are lower-cased (Unicode lower case, "-" and "_" kept, nothing trimmed); values
  // are kept as sent. Of two names that differ only in letter case the later one wins.
  explicit HttpHeaders(const HeaderPairs& headers);
  explicit HttpHeaders(const std::map<std::string, std::string>& headers);

  // The value under the lower-cased `name`; "x_api_key" does not find "X-Api-Key".
  [[nodiscard]] std::optional<std::string> get_header(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> authorization() const { return get_header("authorization"); }
  [[nodiscard]] std::optional<std::string> content_type() const { return get_header("content-type"); }
  [[nodiscard]] std::optional<std::string> accept() const { return get_header("accept"); }
  // Every header under its lower-cased name.
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& all() const noexcept { return headers_; }

  // The value HttpHeaders(headers).get_header(name) gives, found without building
  // the lower-cased copy: null when absent, else the last header of that name.
  [[nodiscard]] static const std::string* find_in(HeaderSpan headers, std::string_view name);

 private:
  void add(std::string_view name, const std::string& value);

  std::map<std::string, std::string, std::less<>> headers_;
};

// The user token of an "Authorization" value: what follows "Bearer " (case
// sensitive, untrimmed); none for any other value.
[[nodiscard]] std::optional<std::string_view> bearer_token(std::string_view authorization) noexcept;

}  // namespace vesk::caller_key
