#include "common/filter/date_reading.hpp"

#include "json/utf8.hpp"

#include <ctime>

namespace vesk::filter {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The white space that may stand between date and time: what Unicode counts as white
// space, as regular expressions' \s does.
bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const noexcept { return pos_ == text_.size(); }

  bool literal(char c) noexcept {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `count` digits.
  bool fixed_digits(std::size_t count, unsigned& out) noexcept {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    out = value;
    return true;
  }

  // One or two digits. Taking two whenever two are there loses nothing: the character
  // after a part is always a separator or the end, never a digit.
  bool short_number(unsigned& out) noexcept {
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
    unsigned value = static_cast<unsigned>(text_[pos_++] - '0');
    if (pos_ < text_.size() && is_digit(text_[pos_])) value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    out = value;
    return true;
  }

  bool white_space() noexcept {
    std::size_t taken = 0;
    while (pos_ < text_.size()) {
      const json::utf8::Decoded d = json::utf8::decode(text_.substr(pos_));
      if (!d.valid || !is_space(d.code_point)) break;
      pos_ += d.length;
      ++taken;
    }
    return taken > 0;
  }

 private:
  static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

LocalDateTime earliest_date_time() noexcept {
  return LocalDateTime{std::chrono::local_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};
}

LocalDateTime latest_date_time() noexcept {
  const auto last_day = std::chrono::local_days{std::chrono::year{9999} / 12 / 31};
  return LocalDateTime{last_day.time_since_epoch()} + hours{23} + minutes{59} + seconds{59} + microseconds{999999};
}

LocalDateTime local_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&t, &parts);
  const auto micros =
      std::chrono::duration_cast<microseconds>(now.time_since_epoch()) % std::chrono::duration_cast<microseconds>(seconds{1});
  const auto day = make_date_time(parts.tm_year + 1900, static_cast<unsigned>(parts.tm_mon + 1),
                                  static_cast<unsigned>(parts.tm_mday), static_cast<unsigned>(parts.tm_hour),
                                  static_cast<unsigned>(parts.tm_min),
                                  // A leap second reads as the last second of its minute.
                                  static_cast<unsigned>(parts.tm_sec > 59 ? 59 : parts.tm_sec));
  return *day + (micros.count() < 0 ? microseconds{0} : micros);
}

std::optional<LocalDateTime> make_date_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                            unsigned second) {
  if (year < 1 || year > 9999 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return LocalDateTime{std::chrono::local_days{date}.time_since_epoch()} + hours{hour} + minutes{minute} +
         seconds{second};
}

std::optional<LocalDateTime> read_date_text(std::string_view text) {
  const bool has_t = text.find('T') != std::string_view::npos;
  const bool has_z = text.find('Z') != std::string_view::npos;
  const bool has_space = text.find(' ') != std::string_view::npos;

  Reader in(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.fixed_digits(4, year) || !in.literal('-') || !in.short_number(month) || !in.literal('-') ||
      !in.short_number(day)) {
    return std::nullopt;
  }
  const auto time_of_day = [&] {
    return in.short_number(hour) && in.literal(':') && in.short_number(minute) && in.literal(':') &&
           in.short_number(second);
  };
  if (has_t) {
    if (!in.literal('T') || !time_of_day()) return std::nullopt;
    if (has_z && !in.literal('Z')) return std::nullopt;
  } else if (has_space) {
    if (!in.white_space() || !time_of_day()) return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;
  return make_date_time(static_cast<int>(year), month, day, hour, minute, second);
}

std::optional<LocalDateTime> parse_date(const json::Value* value, std::optional<LocalDateTime> default_value) {
  if (value == nullptr || value->is_null()) return default_value;
  if (!value->is_string()) return std::nullopt;
  if (auto read = read_date_text(value->get_string())) return read;
  return default_value;
}

}  // namespace vesk::filter
