#include "code_interpreter/helpers/markdown.hpp"

#include "utils/percent_encoding.hpp"

#include <algorithm>

namespace vesk::code_interpreter::helpers {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kInlineMarkup = "\\`*_[]()<>!~&";

// The length of the character `rest` starts with when it must not reach the
// summary as itself, else 0: ASCII control characters, and the Unicode
// bidirectional controls, which reorder what follows them on screen (behind
// U+202E the name "gnp.exe" shows as "exe.png").
std::size_t hidden_length(std::string_view rest) {
  const auto byte = [rest](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  if (byte(0) < 0x20 || byte(0) == 0x7F) return 1;
  // U+061C
  if (rest.size() >= 2 && byte(0) == 0xD8 && byte(1) == 0x9C) return 2;
  if (rest.size() >= 3 && byte(0) == 0xE2) {
    // U+200E, U+200F and U+202A to U+202E
    if (byte(1) == 0x80 && (byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xAA && byte(2) <= 0xAE))) return 3;
    // U+2066 to U+2069
    if (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::string markdown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const std::size_t hidden = hidden_length(text.substr(i)); hidden > 0) {
      out += kReplacement;
      i += hidden - 1;
      continue;
    }
    if (kInlineMarkup.find(text[i]) != std::string_view::npos) out += '\\';
    out += text[i];
  }
  return out;
}

std::string markdown_code(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  std::size_t run = 0, longest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    run = text[i] == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
    if (const std::size_t hidden = hidden_length(text.substr(i)); hidden > 0) {
      body += kReplacement;
      i += hidden - 1;
    } else {
      body += text[i];
    }
  }
  const std::string fence(longest + 1, '`');
  // A blank keeps a backtick at either end from joining the fence.
  const bool pad = !body.empty() && (body.front() == '`' || body.back() == '`');
  return fence + (pad ? " " : "") + body + (pad ? " " : "") + fence;
}

std::string markdown_link_target(std::string_view text) { return utils::percent_encode(text); }

}  // namespace vesk::code_interpreter::helpers
