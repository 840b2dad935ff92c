#include "caller_key/http_headers.hpp"

#include "filter/lower_case.hpp"

namespace vesk::caller_key {

HttpHeaders::HttpHeaders(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) add(name, value);
}

HttpHeaders::HttpHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) add(name, value);
}

void HttpHeaders::add(std::string_view name, const std::string& value) {
  headers_.insert_or_assign(filter::lower_case(name), value);
}

std::optional<std::string> HttpHeaders::get_header(std::string_view name) const {
  const auto it = headers_.find(filter::lower_case(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

const std::string* HttpHeaders::find_in(HeaderSpan headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [header, value] : headers) {
    if (filter::equal_ignoring_case(header, name)) found = &value;
  }
  return found;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) noexcept {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return std::nullopt;
  return authorization.substr(kBearer.size());
}

}  // namespace vesk::caller_key
