#pragma once
// The owner id under which one integration of a platform user is known at
// ACI: user identifier "-" 4 capital letters "-" the first 8 characters of
// the platform user id (jdoe-QZKD-1b4e28ba). The stored integration keeps the
// part before the last "-" (jdoe-QZKD) as its user identifier; the full id is
// rebuilt from it and the caller's user id.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vesk::revezu {

// Draws a suffix: 4 letters A-Z.
using SuffixSource = std::function<std::string()>;

// 4 letters drawn independently and uniformly from A-Z with the operating
// system's secure random source.
[[nodiscard]] std::string random_suffix();

// user_identifier + "-" + the first 8 characters of user_id (all of it when
// shorter).
[[nodiscard]] std::string construct_user_linked_id(std::string_view user_identifier, std::string_view user_id);

// Everything before the last "-"; a text without "-" whole.
[[nodiscard]] std::string get_user_identifier(std::string_view user_linked_id);

// identifier + "-" + a suffix, drawn again while the result is in `taken`.
[[nodiscard]] std::string new_user_identifier(std::string_view identifier, const std::set<std::string>& taken,
                                              const SuffixSource& draw);

}  // namespace vesk::revezu
