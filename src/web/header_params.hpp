#pragma once
// Header values of the form `value; name=token; name="quoted"` (Content-Type,
// Content-Disposition). Parsing is lenient and never fails: a parameter
// without '=' is skipped and an unterminated quote runs to the end.

#include "web/params.hpp"

#include <string>
#include <string_view>

namespace vesk::web {

struct HeaderValue {
  std::string value;  // trimmed, case as given
  Params params;      // names lower-cased; quoted values unescaped
};

[[nodiscard]] HeaderValue parse_header_value(std::string_view text);

// The media type of a Content-Type value, lower-cased, without parameters.
[[nodiscard]] std::string media_type_of(std::string_view content_type);

// Whether media_type_of(content_type) is a JSON type ("application/json" or a
// "+json" suffix); read in place.
[[nodiscard]] bool is_json_media_type(std::string_view content_type) noexcept;

}  // namespace vesk::web
