#include "record/title.hpp"

namespace vesk::record {

std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_word = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 'a' && byte <= 'z') {
      out += in_word ? c : static_cast<char>(c - 'a' + 'A');
      in_word = true;
    } else if (byte >= 'A' && byte <= 'Z') {
      out += in_word ? static_cast<char>(c - 'A' + 'a') : c;
      in_word = true;
    } else {
      out += c;
      in_word = byte >= 0x80;
    }
  }
  return out;
}

std::string field_title(std::string_view name) {
  std::string title = title_case(name);
  for (auto& c : title) {
    if (c == '_') c = ' ';
  }
  const auto first = title.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = title.find_last_not_of(' ');
  return title.substr(first, last - first + 1);
}

}  // namespace vesk::record
