#include "google_docs/helpers/markdown/normalize.hpp"

#include <vector>

namespace vesk::google_docs::markdown {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// "(\* .+)\n(\s+\* )" -> "\1\n\n\2", left to right, matches not overlapping.
std::string separate_nested_bullets(const std::string& text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  // The end of the line holding `at` and the first non-blank after it, kept
  // while `at` stays on that line: a line of many "* " would otherwise read
  // on to its end (and over the blanks after it) once per "* ".
  std::size_t line_end = 0;
  std::size_t next = 0;
  while (at + 1 < text.size()) {
    if (text[at] != '*' || text[at + 1] != ' ') {
      ++at;
      continue;
    }
    if (line_end < at + 2) {
      line_end = text.find('\n', at + 2);
      if (line_end == std::string::npos) break;
      next = line_end + 1;
      while (next < text.size() && is_space(text[next])) ++next;
    }
    // At least one character after "* " on the line, at least one blank
    // between, and a bullet after it.
    if (line_end == at + 2 || next == line_end + 1 || next + 1 >= text.size() || text[next] != '*' ||
        text[next + 1] != ' ') {
      ++at;
      continue;
    }
    out.append(text, copied, line_end + 1 - copied);
    out.push_back('\n');
    copied = line_end + 1;
    at = next + 2;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string normalize_whitespace(std::string_view content) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = content.find("\\n", start);
    pieces.push_back(trim(content.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    const bool table_row = !piece.empty() && piece.front() == '|' && piece.back() == '|';
    out.append(piece);
    if (table_row) {
      if (!last) out.push_back('\n');
    } else {
      out.append(last ? "\n\n" : "\n\n\n");
    }
  }
  return separate_nested_bullets(out);
}

}  // namespace vesk::google_docs::markdown
