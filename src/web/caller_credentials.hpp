#pragma once
// A request's credentials as the transport sees them. The key check and the
// token check each read one value by name; a head naming either twice could
// show them two different callers (the first value to one reader, the last to
// another), so such a request is refused before anything reads it.

#include "web/headers.hpp"

#include <string_view>

namespace vesk::web {

// The credential header `headers` carries more than once ("X-Api-Key" or
// "Authorization", in any letter case), or empty when none is repeated.
[[nodiscard]] std::string_view repeated_credential(const Headers& headers) noexcept;

}  // namespace vesk::web
