#pragma once
// Unicode lower-casing for comparisons that ignore letter case.

#include <string>
#include <string_view>

namespace vesk::filter {

// The default (full) lower-case mapping of Unicode applied to every character: "STRAßE"
// and "Straße" give the same text, while "ß" and "SS" stay apart (this is not case
// folding). Ill-formed UTF-8 is replaced by U+FFFD first.
[[nodiscard]] std::string lower_case(std::string_view text);

// lower_case(a) == lower_case(b), without allocating when both are plain ASCII.
[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace vesk::filter
