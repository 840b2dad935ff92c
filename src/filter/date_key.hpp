#pragma once
// Date keys: instants as numbers that order as the instants do, read from the date texts
// date-range filters compare (see date_reading.hpp for the shapes read). The shapes
// services write most are read here inline, as filters read one per answer item.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vesk::filter {

// A date-time as one number that orders as the instants do: the UTC calendar date and
// time of day packed from the year down to the microsecond. Filters compare every item's
// date with fixed bounds, and packing the parts the text spells out costs far less than
// counting days since an epoch.
using DateKey = std::uint64_t;

constexpr DateKey date_key_of(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second, unsigned micros) noexcept {
  DateKey key = year;
  key = key << 4 | month;
  key = key << 5 | day;
  key = key << 5 | hour;
  key = key << 6 | minute;
  key = key << 6 | second;
  return key << 20 | micros;
}

// The key of what read_date_text reads, for texts of any other shape (out of line).
[[nodiscard]] bool read_other_date_key(std::string_view text, DateKey& key) noexcept;

namespace date_shape {

inline bool is_leap(unsigned year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

inline unsigned days_in_month(unsigned year, unsigned month) noexcept {
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Eight characters of a text as one word, the first in the lowest byte.
inline std::uint64_t word_at(const char* at) noexcept {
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

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101;

// Eight characters matched against a pattern of digits ('0') and literal characters: the
// digits' values in their bytes (0 in the literal bytes), or false where a digit place
// holds no digit or a literal place another character. A literal place listed in
// `either_case` also takes the character's lower-case letter.
inline bool digits_between(std::uint64_t word, std::uint64_t pattern, std::uint64_t literals, std::uint64_t either_case,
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
inline FastShape read_fast_shape(std::string_view text, DateKey& key) noexcept {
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
      for (; at < size && (p[at] >= '0' && p[at] <= '9'); ++at) {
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
  key = date_key_of(year, month, day, hour, minute, second, micros);
  return FastShape::kDate;
}

}  // namespace date_shape

// The key of what read_date_text reads, without building the instant for the UTC shapes
// services write most ("2024-01-15", "2024-01-15T10:00:00Z", with a fraction of a second
// or without the "Z"). False, leaving `key` alone, where read_date_text gives none.
[[nodiscard]] inline bool read_date_key(std::string_view text, DateKey& key) noexcept {
  switch (date_shape::read_fast_shape(text, key)) {
    case date_shape::FastShape::kDate: return true;
    case date_shape::FastShape::kNoDate: return false;
    case date_shape::FastShape::kOther: break;
  }
  return read_other_date_key(text, key);
}

}  // namespace vesk::filter
