#pragma once
// OAuth 2.0 scope lists travel as one text, the scopes separated by spaces.

#include <string>
#include <string_view>
#include <vector>

namespace vesk::credentials {

// The scopes in `text`, in order; runs of spaces make no empty scope.
[[nodiscard]] std::vector<std::string> split_scopes(std::string_view text);
// The scopes joined by single spaces.
[[nodiscard]] std::string join_scopes(const std::vector<std::string>& scopes);

}  // namespace vesk::credentials
