#pragma once
// Unicode lower-casing for comparisons that ignore letter case.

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

// Whether every byte of `text` is ASCII.
[[nodiscard]] inline bool is_ascii(std::string_view text) noexcept {
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return (high & 0x80) == 0;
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

// Whether lower_case(text) equals one of `lowered`, each of which is itself a result of
// lower_case. Filters lower their own values once per request and call this per answer
// item, so short ASCII text, what they mostly meet, is compared here inline.
[[nodiscard]] inline bool lowered_matches_any(std::string_view text, std::span<const std::string> lowered) {
  constexpr std::size_t kShort = 32;
  if (text.size() > kShort) return lowered_matches_any_unicode(text, lowered);
  if (!is_ascii(text)) return lowered_matches_any_unicode(text, lowered);
  for (const std::string& wanted : lowered) {
    if (ascii_lowered_equal(text, wanted)) return true;
  }
  return false;
}

// lower_case(a) == lower_case(b) through the full mapping.
[[nodiscard]] bool equal_ignoring_case_unicode(std::string_view a, std::string_view b);

// lower_case(a) == lower_case(b). ASCII lower-cases byte for byte whatever follows, so
// a difference where both texts are still ASCII settles it in place; only text beyond
// ASCII takes the full mapping.
[[nodiscard]] inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const char x = a[i];
    const char y = b[i];
    if (((static_cast<unsigned char>(x) | static_cast<unsigned char>(y)) & 0x80) != 0) {
      return equal_ignoring_case_unicode(a, b);
    }
    if (ascii_lower(x) != ascii_lower(y)) return false;
  }
  if (a.size() == b.size()) return true;
  const std::string_view rest = a.size() > b.size() ? a.substr(common) : b.substr(common);
  return !is_ascii(rest) && equal_ignoring_case_unicode(a, b);
}

}  // namespace vesk::filter
