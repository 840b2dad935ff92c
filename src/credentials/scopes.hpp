#pragma once
// OAuth 2.0 scope lists travel as one text, the scopes separated by spaces.

#include <string>
#include <string_view>
#include <vector>

namespace vesk::credentials {

// The scopes in `text`, in order; runs of spaces make no empty scope.
[[nodiscard]] std::vector<std::string> split_scopes(std::string_view text);
// The pieces of `text` between every `separator`, empty ones kept ("a,,b" is
// three scopes, "" one): for providers whose token answers list scopes with
// another separator, or whose lists are stored exactly as written.
[[nodiscard]] std::vector<std::string> split_at_every(std::string_view text, char separator);
// The scopes joined by single spaces.
[[nodiscard]] std::string join_scopes(const std::vector<std::string>& scopes);

}  // namespace vesk::credentials
