#include "github/utils/date_bounds.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

namespace vesk::github {
namespace {

// Reads at least `min` and at most `max` digits at `pos`.
bool read_number(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max, unsigned& out) {
  std::size_t n = 0;
  out = 0;
  while (pos < text.size() && n < max && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
    out = out * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= min;
}

}  // namespace

std::chrono::sys_days parse_github_date(std::string_view text) {
  std::size_t pos = 0;
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  const bool shaped = read_number(text, pos, 4, 4, year) && pos < text.size() && text[pos++] == '-' &&
                      read_number(text, pos, 1, 2, month) && pos < text.size() && text[pos++] == '-' &&
                      read_number(text, pos, 1, 2, day) && pos == text.size();
  if (!shaped) throw std::invalid_argument("time data does not match format '%Y-%m-%d'");
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                         std::chrono::day{day}};
  if (!date.month().ok()) throw std::invalid_argument("month must be in 1..12");
  if (!date.ok()) throw std::invalid_argument("day is out of range for month");
  return std::chrono::sys_days{date};
}

bool is_bare_date(std::string_view text) {
  return text.find_first_of("Tt :") == std::string_view::npos;
}

std::optional<Micros> range_bound(std::string_view text, RangeEnd end) {
  if (text.empty()) return std::nullopt;
  const DateTime parsed = parse_timestamp(text);
  if (end == RangeEnd::kTo && is_bare_date(text)) {
    return parsed.utc() + std::chrono::days{1} - std::chrono::microseconds{1};
  }
  return parsed.utc();
}

}  // namespace vesk::github
