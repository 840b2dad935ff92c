#pragma once
// Encoding rules for the parts of a URL and form bodies that this client writes.
// Service clients use them in their `Build…Url` helpers, so caller text never
// changes the shape of a URL.

#include "utils/percent_encoding.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {

// Name/value pairs where order and repetition matter (query strings, forms).
using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except the unreserved characters (utils::percent_encode).
using utils::percent_encode;

// One path segment from caller text: percent_encode, and "." or ".." written
// as %2E / %2E%2E, which URL normalisation would otherwise resolve, moving the
// call to another endpoint.
[[nodiscard]] std::string path_segment(std::string_view text);

// application/x-www-form-urlencoded text: unreserved characters kept, space as
// '+', everything else percent-encoded; pairs joined with '&'.
[[nodiscard]] std::string form_encode(const Params& fields);

// `url` with `params` added to its query (percent-encoded, space as %20), after
// any query it already has and before any fragment.
[[nodiscard]] std::string append_query(std::string_view url, const Params& params);

}  // namespace vesk::http
