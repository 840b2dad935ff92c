#include "web/request_head.hpp"

namespace vesk::web {
namespace {

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Headers parse_head_fields(std::string_view head) {
  Headers headers;
  bool request_line = true;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
    if (nl == std::string_view::npos || line.empty() || line.back() != '\r') {
      request_line = false;  // an unterminated or bare-LF line says nothing
      continue;
    }
    line.remove_suffix(1);
    if (request_line) {
      request_line = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    // A name must be a token (so no blank before the colon), and a stray CR or
    // NUL in a value could split it wherever the value is written out again.
    if (!is_token(name) || value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) continue;
    headers.add(std::string(name), std::string(value));
  }
  return headers;
}

}  // namespace vesk::web
