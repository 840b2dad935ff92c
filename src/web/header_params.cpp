#include "web/header_params.hpp"

#include "web/headers.hpp"

namespace vesk::web {
namespace {

constexpr std::string_view kBlank = " \t";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// A Content-Type value's media type as sent: without parameters and blanks.
std::string_view bare_media_type(std::string_view content_type) {
  return trim(content_type.substr(0, content_type.find(';')));
}

// Reads a quoted string starting after its opening quote; `pos` ends after the
// closing quote. Only \" and \\ are escapes: browsers send Windows paths in
// filenames with bare backslashes, which must survive.
std::string read_quoted(std::string_view text, std::size_t& pos) {
  std::string out;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c == '"') return out;
    if (c == '\\' && pos < text.size() && (text[pos] == '"' || text[pos] == '\\')) {
      out.push_back(text[pos++]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

HeaderValue parse_header_value(std::string_view text) {
  HeaderValue result;
  auto pos = text.find(';');
  result.value = std::string(trim(text.substr(0, pos)));
  while (pos != std::string_view::npos && pos < text.size()) {
    ++pos;  // past ';'
    while (pos < text.size() && kBlank.find(text[pos]) != std::string_view::npos) ++pos;
    const auto name_end = text.find_first_of("=;", pos);
    if (name_end == std::string_view::npos || text[name_end] == ';') {
      pos = name_end;  // a parameter without a value says nothing
      continue;
    }
    std::string name = ascii_lower(trim(text.substr(pos, name_end - pos)));
    pos = name_end + 1;
    while (pos < text.size() && kBlank.find(text[pos]) != std::string_view::npos) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      value = read_quoted(text, pos);
      pos = text.find(';', pos);
    } else {
      const auto end = text.find(';', pos);
      value = std::string(trim(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
      pos = end;
    }
    if (!name.empty()) result.params.add(std::move(name), std::move(value));
  }
  return result;
}

std::string media_type_of(std::string_view content_type) {
  return ascii_lower(bare_media_type(content_type));
}

bool is_json_media_type(std::string_view content_type) noexcept {
  // Nearly every client sends exactly this; it spares the general parse.
  if (content_type == "application/json") return true;
  const std::string_view type = bare_media_type(content_type);
  constexpr std::string_view kSuffix = "+json";
  return iequals(type, "application/json") ||
         (type.size() >= kSuffix.size() && iequals(type.substr(type.size() - kSuffix.size()), kSuffix));
}

}  // namespace vesk::web
