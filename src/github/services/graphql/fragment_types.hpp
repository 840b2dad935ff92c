#pragma once
// The kinds of user contribution the contribution statistics collect; callers name
// them in lower case.

#include "record/enum_spec.hpp"

#include <vector>

namespace vesk::github {

enum class FragmentTypes { COMMIT, ISSUE, PULL_REQUEST, PULL_REQUEST_REVIEW };

// "commit", "issue", "pull_request", "pull_request_review".
[[nodiscard]] const record::EnumSpec<FragmentTypes>& describe_enum(FragmentTypes);

// All four kinds, in declaration order.
[[nodiscard]] const std::vector<FragmentTypes>& all_fragment_types();

}  // namespace vesk::github
