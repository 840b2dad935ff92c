#pragma once
// Unicode lower-casing for comparisons that ignore letter case.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace vesk::filter {

// The default (full) lower-case mapping of Unicode applied to every character: "STRAßE"
// and "Straße" give the same text, while "ß" and "SS" stay apart (this is not case
// folding). Ill-formed UTF-8 is replaced by U+FFFD first. Plain ASCII text takes a fast
// path that gives the same result as the full mapping.
[[nodiscard]] std::string lower_case(std::string_view text);

// lower_case through the full Unicode mapping alone, also for ASCII text: the reference
// the fast paths must agree with.
[[nodiscard]] std::string unicode_lower_case(std::string_view text);

// The ASCII lower-case letter of an ASCII capital; any other byte as it is.
[[nodiscard]] inline char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// For ASCII `text`: lower_case(text) == lowered. In the root locale every ASCII letter
// maps to its ASCII lower-case letter whatever surrounds it, so ASCII text lower-cases
// byte for byte and keeps its length.
[[nodiscard]] inline bool ascii_lowered_equal(std::string_view text, std::string_view lowered) noexcept {
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lowered[i]) return false;
  }
  return true;
}

// lowered_matches_any for any text: ASCII text is compared in place, other text is
// lower-cased into a stack buffer, so nothing is allocated unless it is very long.
[[nodiscard]] bool lowered_matches_any_unicode(std::string_view text, std::span<const std::string> lowered);

namespace ascii_words {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101;

// Up to eight characters of a text as one word, the first in the lowest byte; missing
// places are zero. Short texts are read byte by byte, never past their end.
inline std::uint64_t load(const char* at, std::size_t size) noexcept {
  std::uint64_t word = 0;
  if (size == 8) {
    std::memcpy(&word, at, sizeof word);
  } else if (size >= 4) {
    // Two overlapping halves, the second moved to where its bytes stand.
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, at, sizeof first);
    std::memcpy(&last, at + size - 4, sizeof last);
    if constexpr (std::endian::native == std::endian::big) {
      first = __builtin_bswap32(first);
      last = __builtin_bswap32(last);
    }
    return first | std::uint64_t{last} << (8 * (size - 4));
  } else {
    for (std::size_t i = 0; i < size; ++i) word |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
    return word;
  }
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The word with every ASCII capital made lower-case; for words without bytes of 0x80 or
// above, where adding to a byte never carries into the next.
constexpr std::uint64_t lower(std::uint64_t word) noexcept {
  const std::uint64_t at_least_a = word + kEveryByte * (0x80 - 'A');
  const std::uint64_t above_z = word + kEveryByte * (0x80 - 'Z' - 1);
  const std::uint64_t capitals = at_least_a & ~above_z & kEveryByte * 0x80;
  return word | capitals >> 2;
}

}  // namespace ascii_words

// Whether lower_case(text) equals one of `lowered`, each of which is itself a result of
// lower_case. Filters lower their own values once per request and call this per answer
// item, so short ASCII text, what they mostly meet, is compared here inline, eight
// characters at a time (two overlapping words for texts of 9 to 16).
[[nodiscard]] inline bool lowered_matches_any(std::string_view text, std::span<const std::string> lowered) {
  constexpr std::size_t kWords = 16;
  const std::size_t size = text.size();
  if (size > kWords) return lowered_matches_any_unicode(text, lowered);
  const std::size_t head_size = size < 8 ? size : 8;
  const std::uint64_t head = ascii_words::load(text.data(), head_size);
  const std::uint64_t tail = size > 8 ? ascii_words::load(text.data() + size - 8, 8) : 0;
  if (((head | tail) & ascii_words::kEveryByte * 0x80) != 0) return lowered_matches_any_unicode(text, lowered);
  const std::uint64_t lower_head = ascii_words::lower(head);
  const std::uint64_t lower_tail = ascii_words::lower(tail);
  for (const std::string& wanted : lowered) {
    if (wanted.size() != size) continue;
    if (ascii_words::load(wanted.data(), head_size) != lower_head) continue;
    if (size > 8 && ascii_words::load(wanted.data() + size - 8, 8) != lower_tail) continue;
    return true;
  }
  return false;
}

// lower_case(a) == lower_case(b).
[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace vesk::filter
