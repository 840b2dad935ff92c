#pragma once
// Names the record library derives from identifiers.

#include <string>
#include <string_view>

namespace vesk::record {

// Every letter that starts the text or follows a non-letter goes to upper case, every
// other letter to lower case; other characters stay and end a word:
// GITHUB__CREATE_ISSUE -> Github__Create_Issue, userId -> Userid, v2api -> V2Api.
// Letters outside ASCII are kept as written and count as letters.
[[nodiscard]] std::string title_case(std::string_view text);

// The schema title of a field: title case with "_" as spaces ("response_fields" ->
// "Response Fields").
[[nodiscard]] std::string field_title(std::string_view name);

}  // namespace vesk::record
