#include "common/filter/date_reading.hpp"

#include "json/utf8.hpp"

#include <bit>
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

bool is_leap(unsigned year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(unsigned year, unsigned month) noexcept {
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

constexpr DateKey pack(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                       unsigned micros) noexcept {
  DateKey key = year;
  key = key << 4 | month;
  key = key << 5 | day;
  key = key << 5 | hour;
  key = key << 6 | minute;
  key = key << 6 | second;
  return key << 20 | micros;
}

// Eight characters of a text as one word, the first in the lowest byte.
std::uint64_t word_at(const char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The word whose bytes spell `text` (eight characters), lowest byte first.
constexpr std::uint64_t spelled(const char (&text)[9]) noexcept {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(text[i]);
  return word;
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101;

// Eight characters matched against a pattern of digits ('0') and literal characters: the
// digits' values in their bytes (0 in the literal bytes), or false where a digit place
// holds no digit or a literal place another character. A literal place listed in
// `either_case` also takes the character's lower-case letter.
bool digits_between(std::uint64_t word, std::uint64_t pattern, std::uint64_t literals, std::uint64_t either_case,
                    std::uint64_t& digits) noexcept {
  std::uint64_t x = word ^ pattern;
  x &= ~(either_case & (kEveryByte * 0x20));
  // Digits became 0 to 9 and matching literals 0; a byte above 9 has its top bit set
  // after adding 0x76, or had it before.
  if ((((x + kEveryByte * 0x76) | x) & kEveryByte * 0x80) != 0 || (x & literals) != 0) return false;
  digits = x;
  return true;
}

// Adjacent digit bytes as two-digit numbers: byte i of the result is the number written
// by bytes i and i + 1 (at most 99, so no byte overflows into the next).
constexpr std::uint64_t pairs(std::uint64_t digits) noexcept { return digits * 10 + (digits >> 8); }

constexpr unsigned byte_of(std::uint64_t word, int index) noexcept {
  return static_cast<unsigned>(word >> (8 * index)) & 0xFF;
}

enum class FastShape { kOther, kNoDate, kDate };

// Nearly every service writes UTC with two-digit parts: "2024-01-15",
// "2024-01-15T10:00:00Z", "2024-01-15T10:00:00.123Z" (or without the "Z"). Those are
// matched a word at a time at fixed places; every other text, offsets and white space
// included, is left to the general reader. The rules are the general reader's, so both
// read a text alike.
// kDate sets `key`; kNoDate is a fast shape whose parts name no real date or time.
FastShape read_fast_shape(std::string_view text, DateKey& key) noexcept {
  const std::size_t size = text.size();
  if (size != 10 && size < 19) return FastShape::kOther;
  const char* p = text.data();
  constexpr std::uint64_t kByte = 0xFF;
  std::uint64_t head = 0;  // "YYYY-MM-"
  std::uint64_t tail = 0;  // "-MM-DD" + two more, or "DDTHH:MM"
  if (!digits_between(word_at(p), spelled("0000-00-"), kByte << 32 | kByte << 56, 0, head)) return FastShape::kOther;
  const std::uint64_t date_pairs = pairs(head);
  const unsigned year = byte_of(date_pairs, 0) * 100 + byte_of(date_pairs, 2);
  const unsigned month = byte_of(date_pairs, 5);
  unsigned day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  if (size == 10) {
    if (!digits_between(word_at(p + 2), spelled("00-00-00"), kByte << 16 | kByte << 40, 0, tail)) {
      return FastShape::kOther;
    }
    day = byte_of(pairs(tail), 6);
  } else {
    std::uint64_t clock = 0;  // "HH:MM:SS"
    if (!digits_between(word_at(p + 8), spelled("00T00:00"), kByte << 16 | kByte << 40, kByte << 16, tail) ||
        !digits_between(word_at(p + 11), spelled("00:00:00"), kByte << 16 | kByte << 40, 0, clock)) {
      return FastShape::kOther;
    }
    const std::uint64_t time_pairs = pairs(clock);
    day = byte_of(pairs(tail), 0);
    hour = byte_of(time_pairs, 0);
    minute = byte_of(time_pairs, 3);
    second = byte_of(time_pairs, 6);
    std::size_t at = 19;
    if (at < size && (p[at] == '.' || p[at] == ',')) {
      const std::size_t digits_start = ++at;
      for (; at < size && is_digit(p[at]); ++at) {
        if (at - digits_start < 6) micros = micros * 10 + static_cast<unsigned>(p[at] - '0');
      }
      if (at == digits_start) return FastShape::kOther;
      for (std::size_t taken = at - digits_start; taken < 6; ++taken) micros *= 10;
    }
    if (at < size && (p[at] == 'Z' || p[at] == 'z')) ++at;
    if (at != size) return FastShape::kOther;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return FastShape::kNoDate;
  }
  key = pack(year, month, day, hour, minute, second, micros);
  return FastShape::kDate;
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
  return pack(static_cast<unsigned>(static_cast<int>(civil.year())), static_cast<unsigned>(civil.month()),
              static_cast<unsigned>(civil.day()), static_cast<unsigned>(time.hours().count()),
              static_cast<unsigned>(time.minutes().count()), static_cast<unsigned>(time.seconds().count()),
              static_cast<unsigned>(time.subseconds().count()));
}

bool read_date_key(std::string_view text, DateKey& key) noexcept {
  switch (read_fast_shape(text, key)) {
    case FastShape::kDate: return true;
    case FastShape::kNoDate: return false;
    case FastShape::kOther: break;
  }
  const std::optional<DateTime> date = read_date_text(text);
  if (!date) return false;
  key = date_key(*date);
  return true;
}

}  // namespace vesk::filter
