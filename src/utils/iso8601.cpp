#include "utils/iso8601.hpp"

#include <cstdio>
#include <string>

namespace vesk::utils {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }
  [[nodiscard]] bool peek_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  void skip() { ++pos_; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

  // Exactly `count` digits, or the text is refused.
  int digits(int count, const char* what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!peek_digit()) throw DateTimeFormatError(std::string("expected two-digit ") + what);
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  // One or more digits after a decimal mark: the first six as microseconds.
  microseconds fraction() {
    if (!peek_digit()) throw DateTimeFormatError("a decimal mark needs digits after it");
    long value = 0;
    int used = 0;
    while (peek_digit()) {
      if (used < 6) {
        value = value * 10 + (text_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    for (; used < 6; ++used) value *= 10;
    return microseconds(value);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

void check_range(int value, int low, int high, const char* what) {
  if (value < low || value > high) throw DateTimeFormatError(std::string(what) + " out of range");
}

int weeks_in_iso_year(int year) {
  using namespace std::chrono;
  const weekday jan1{sys_days{std::chrono::year{year} / January / 1}};
  const bool leap = std::chrono::year{year}.is_leap();
  return jan1 == Thursday || (leap && jan1 == Wednesday) ? 53 : 52;
}

std::chrono::sys_days read_date(Reader& in) {
  using namespace std::chrono;
  const int year_value = in.digits(4, "year");
  if (year_value < 1) throw DateTimeFormatError("year out of range");
  const bool extended = in.eat('-');
  if (in.eat('W')) {
    const int week = in.digits(2, "week");
    check_range(week, 1, weeks_in_iso_year(year_value), "week");
    int day = 1;
    if (extended ? in.eat('-') : in.peek_digit()) {
      if (!in.peek_digit()) throw DateTimeFormatError("expected a weekday");
      day = in.peek() - '0';
      in.skip();
      check_range(day, 1, 7, "weekday");
    }
    const sys_days jan4{std::chrono::year{year_value} / January / 4};
    const sys_days week1_monday = jan4 - days{weekday{jan4}.iso_encoding() - 1};
    return week1_monday + days{(week - 1) * 7 + (day - 1)};
  }
  const int month_value = in.digits(2, "month");
  if (extended && !in.eat('-')) throw DateTimeFormatError("expected '-' before the day");
  const int day_value = in.digits(2, "day");
  check_range(month_value, 1, 12, "month");
  const year_month_day ymd{std::chrono::year{year_value}, month{static_cast<unsigned>(month_value)},
                           day{static_cast<unsigned>(day_value)}};
  if (!ymd.ok()) throw DateTimeFormatError("day out of range");
  return sys_days{ymd};
}

// HH, HH:MM, HH:MM:SS or HHMM, HHMMSS, with a fraction only after seconds.
// Used for the time of day and for zone offsets alike.
microseconds read_clock(Reader& in) {
  const int h = in.digits(2, "hour");
  check_range(h, 0, 23, "hour");
  microseconds total = hours(h);
  const bool colons = in.peek() == ':';
  const auto next_part = [&] { return colons ? in.eat(':') : in.peek_digit(); };
  if (!next_part()) return total;
  const int m = in.digits(2, "minute");
  check_range(m, 0, 59, "minute");
  total += minutes(m);
  if (!next_part()) return total;
  const int s = in.digits(2, "second");
  check_range(s, 0, 59, "second");
  total += seconds(s);
  if (in.peek() == '.' || in.peek() == ',') {
    in.skip();
    total += in.fraction();
  }
  return total;
}

}  // namespace

IsoDateTime parse_iso8601(std::string_view text) {
  Reader in(text);
  IsoDateTime result;
  result.local = Micros(read_date(in));
  if (in.at_end()) return result;
  in.skip();  // the separator: any one character
  if (in.at_end()) throw DateTimeFormatError("a separator needs a time after it");
  result.local += read_clock(in);
  if (in.at_end()) return result;
  if (in.eat('Z')) {
    result.offset = microseconds(0);
  } else if (in.peek() == '+' || in.peek() == '-') {
    const bool negative = in.peek() == '-';
    in.skip();
    const microseconds size = read_clock(in);
    result.offset = negative ? -size : size;
  } else {
    throw DateTimeFormatError("unexpected text after the time");
  }
  if (!in.at_end()) throw DateTimeFormatError("unexpected text after the zone");
  return result;
}

std::string to_utc_text(Micros instant) {
  using namespace std::chrono;
  const auto day = floor<days>(instant);
  const year_month_day ymd{day};
  const hh_mm_ss time{instant - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = text;
  if (const auto micros = time.subseconds().count(); micros != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micros));
    out += text;
  }
  return out + "Z";
}

}  // namespace vesk::utils
