#pragma once
// How alike two names are, for resolving a free-text name to a GitHub login:
// the gestalt pattern-matching ratio (twice the matched code points over the
// total), with the longest-common-run search, its tie-breaks and the
// automatic junk rule of the standard sequence matcher, so a score stays
// comparable to the thresholds that were tuned on it.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::github::statistics {

// 2·M / (|a| + |b|) over code points, M the total length of the matching
// runs; 1.0 when both are empty. Not symmetric: the runs' tie-breaks prefer
// early positions in `a`, and the junk rule looks at `b` only (a code point
// occurring more than |b|/100 + 1 times in a `b` of 200 or more code points
// starts no run, though runs extend over it).
[[nodiscard]] double sequence_ratio(std::u32string_view a, std::u32string_view b);

// sequence_ratio of the two texts (UTF-8) after the full Unicode lower-case
// mapping; ill-formed UTF-8 counts as U+FFFD.
[[nodiscard]] double name_similarity(std::string_view input, std::string_view candidate);

// The input side of name_similarity (lower-cased, as code points), made once
// when one input is compared with many candidates.
[[nodiscard]] std::u32string name_key(std::string_view input);

// name_similarity(input, candidate) for the input's name_key when it reaches
// `floor`, else nullopt. The score is at most 2·min(|a|,|b|) / (|a|+|b|), so a
// candidate that cannot reach `floor` by length alone is passed over without
// matching: a long input then costs a length check per candidate, not a
// match over all of it.
[[nodiscard]] std::optional<double> name_similarity_at_least(std::u32string_view input_key,
                                                             std::string_view candidate, double floor);

// The code points of UTF-8 text; ill-formed sequences become U+FFFD.
[[nodiscard]] std::u32string code_points(std::string_view utf8);

}  // namespace vesk::github::statistics
