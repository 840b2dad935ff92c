#include "sql/services/statement_text.hpp"

namespace vesk::sql::services {
namespace {

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Index just past a quoted run that starts at `i` with `quote`. A doubled
// quote stays inside; MySQL strings also take backslash escapes.
std::size_t skip_quoted(std::string_view s, std::size_t i, char quote, bool backslash) {
  for (++i; i < s.size(); ++i) {
    if (backslash && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return s.size();
}

// PostgreSQL's $tag$ ... $tag$; npos when `i` starts no dollar quote.
std::size_t skip_dollar_quoted(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && name_char(s[j])) ++j;
  if (j >= s.size() || s[j] != '$' || (j > i + 1 && !name_start(s[i + 1]))) return std::string_view::npos;
  const std::string_view tag = s.substr(i, j - i + 1);
  const auto end = s.find(tag, j + 1);
  return end == std::string_view::npos ? s.size() : end + tag.size();
}

}  // namespace

StatementText split_statement(const std::string& query, Backend backend) {
  const std::string_view s = query;
  const bool mysql = backend == Backend::kMysql;
  StatementText out;
  std::size_t piece = 0;  // where the piece being read starts
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    std::size_t next = i + 1;
    if (c == '\'') {
      // PostgreSQL's E'...' strings take backslash escapes too.
      const bool escaped = mysql || (i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e'));
      next = skip_quoted(s, i, c, escaped);
    } else if (c == '"') {
      next = skip_quoted(s, i, c, mysql);
    } else if (c == '`' && mysql) {
      next = skip_quoted(s, i, c, false);
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const auto end = s.find('\n', i);
      next = end == std::string_view::npos ? s.size() : end + 1;
    } else if (c == '#' && mysql) {
      const auto end = s.find('\n', i);
      next = end == std::string_view::npos ? s.size() : end + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const auto end = s.find("*/", i + 2);
      next = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '$' && !mysql && (i == 0 || !name_char(s[i - 1]))) {
      const auto end = skip_dollar_quoted(s, i);
      if (end != std::string_view::npos) next = end;
    } else if (c == ':') {
      if (i + 1 < s.size() && s[i + 1] == ':') {
        next = i + 2;  // a cast
      } else if (i + 1 < s.size() && name_start(s[i + 1]) && (i == 0 || s[i - 1] != ':')) {
        std::size_t end = i + 1;
        while (end < s.size() && name_char(s[end])) ++end;
        out.pieces.push_back(s.substr(piece, i - piece));
        out.names.emplace_back(s.substr(i + 1, end - i - 1));
        i = end;
        piece = end;
        continue;
      }
    }
    i = next;
  }
  out.pieces.push_back(s.substr(piece));
  return out;
}

}  // namespace vesk::sql::services
