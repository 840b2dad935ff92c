#include "filter/date_reading.hpp"

#include "json/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vesk::filter {
namespace {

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

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  [[nodiscard]] bool at_end() const noexcept { return pos_ == text_.size(); }
  [[nodiscard]] char peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip() noexcept { ++pos_; }

  bool literal(char c) noexcept {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Exactly `count` digits.
  bool fixed_digits(std::size_t count, unsigned& out) noexcept {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(peek())) return false;
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    out = value;
    return true;
  }

  // One or two digits. Taking two whenever two are there loses nothing: the character
  // after a part is always a separator or the end, never a digit.
  bool short_number(unsigned& out) noexcept {
    if (!is_digit(peek())) return false;
    unsigned value = static_cast<unsigned>(text_[pos_++] - '0');
    if (is_digit(peek())) value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    out = value;
    return true;
  }

  // One or more digits of a second's fraction, as microseconds; digits past the sixth
  // are read and dropped.
  bool fraction(unsigned& micros) noexcept {
    if (!is_digit(peek())) return false;
    unsigned value = 0;
    int taken = 0;
    while (is_digit(peek())) {
      if (taken < 6) {
        value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
        ++taken;
      }
      ++pos_;
    }
    for (; taken < 6; ++taken) value *= 10;
    micros = value;
    return true;
  }

  bool white_space() noexcept {
    std::size_t taken = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
        ++taken;
        continue;
      }
      const json::utf8::Decoded d = json::utf8::decode(text_.substr(pos_));
      if (!d.valid || !is_space(d.code_point)) break;
      pos_ += d.length;
      ++taken;
    }
    return taken > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The zone after a time, as the offset to subtract to reach UTC.
bool read_zone(Reader& in, minutes& offset) noexcept {
  const char c = in.peek();
  if (c == 'Z' || c == 'z') {
    in.skip();
    offset = minutes{0};
    return true;
  }
  if (c != '+' && c != '-') return false;
  in.skip();
  unsigned hh = 0, mm = 0;
  if (!in.fixed_digits(2, hh)) return false;
  if (in.literal(':')) {
    if (!in.fixed_digits(2, mm)) return false;
  } else if (is_digit(in.peek())) {
    if (!in.fixed_digits(2, mm)) return false;
  }
  if (hh > 23 || mm > 59) return false;
  const minutes size{static_cast<int>(hh * 60 + mm)};
  offset = c == '-' ? -size : size;
  return true;
}

}  // namespace

std::optional<DateTime> make_date_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                       unsigned second) {
  if (year < 1 || year > 9999 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return DateTime{std::chrono::sys_days{date}.time_since_epoch()} + hours{hour} + minutes{minute} + seconds{second};
}

std::optional<DateTime> read_date_text(std::string_view text) noexcept {
  Reader in(text);
  unsigned year = 0, month = 0, day = 0;
  if (!in.fixed_digits(4, year) || !in.literal('-') || !in.short_number(month) || !in.literal('-') ||
      !in.short_number(day)) {
    return std::nullopt;
  }
  unsigned hour = 0, minute = 0, second = 0, micros = 0;
  minutes offset{0};
  if (!in.at_end()) {
    const char separator = in.peek();
    if (separator == 'T' || separator == 't') {
      in.skip();
    } else if (!in.white_space()) {
      return std::nullopt;
    }
    if (!in.short_number(hour) || !in.literal(':') || !in.short_number(minute)) return std::nullopt;
    if (in.literal(':')) {
      if (!in.short_number(second)) return std::nullopt;
      if (in.peek() == '.' || in.peek() == ',') {
        in.skip();
        if (!in.fraction(micros)) return std::nullopt;
      }
    }
    if (!in.at_end() && !read_zone(in, offset)) return std::nullopt;
    if (!in.at_end()) return std::nullopt;
  }
  const std::optional<DateTime> local = make_date_time(static_cast<int>(year), month, day, hour, minute, second);
  if (!local) return std::nullopt;
  return *local + microseconds{micros} - offset;
}

DateKey date_key(DateTime date) noexcept {
  const auto days = std::chrono::floor<std::chrono::days>(date);
  const std::chrono::year_month_day civil{days};
  const std::chrono::hh_mm_ss<microseconds> time{date - days};
  return date_key_of(static_cast<unsigned>(static_cast<int>(civil.year())), static_cast<unsigned>(civil.month()),
              static_cast<unsigned>(civil.day()), static_cast<unsigned>(time.hours().count()),
              static_cast<unsigned>(time.minutes().count()), static_cast<unsigned>(time.seconds().count()),
              static_cast<unsigned>(time.subseconds().count()));
}

bool read_other_date_key(std::string_view text, DateKey& key) noexcept {
  const std::optional<DateTime> date = read_date_text(text);
  if (!date) return false;
  key = date_key(*date);
  return true;
}

}  // namespace vesk::filter
