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

// Whether lower_case(text) equals one of `lowered`, each of which is itself a result of
// lower_case. Filters lower their own values once per request and call this per answer
// item: ASCII text is compared in place, other text is lower-cased into a stack buffer,
// so nothing is allocated unless a non-ASCII text is very long.
[[nodiscard]] bool lowered_matches_any(std::string_view text, std::span<const std::string> lowered);

// lower_case(a) == lower_case(b).
[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace vesk::filter
