#include "code_interpreter/helper/markdown.hpp"

#include "utils/percent_encoding.hpp"

#include <algorithm>

namespace vesk::code_interpreter::helper {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kInlineMarkup = "\\`*_[]()<>!~&";

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

std::string markdown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_control(c)) {
      out += kReplacement;
      continue;
    }
    if (kInlineMarkup.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string markdown_code(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  std::size_t run = 0, longest = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
    if (is_control(c)) {
      body += kReplacement;
    } else {
      body += c;
    }
  }
  const std::string fence(longest + 1, '`');
  // A blank keeps a backtick at either end from joining the fence.
  const bool pad = !body.empty() && (body.front() == '`' || body.back() == '`');
  return fence + (pad ? " " : "") + body + (pad ? " " : "") + fence;
}

std::string markdown_link_target(std::string_view text) { return utils::percent_encode(text); }

}  // namespace vesk::code_interpreter::helper
