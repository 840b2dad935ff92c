#pragma once
// Text a run chose (file names, paths) placed in the Markdown summary so that
// it reads as itself: it can neither end the line nor become a link, an
// image or emphasis.

#include <string>
#include <string_view>

namespace vesk::code_interpreter::helpers {

// Inline text: line breaks, other control characters and the Unicode
// bidirectional controls become U+FFFD, and the characters that start inline
// markup are backslash-escaped.
[[nodiscard]] std::string markdown_text(std::string_view text);

// A code span around `text`, fenced with more backticks than it holds in a
// row; control characters and bidirectional controls become U+FFFD.
[[nodiscard]] std::string markdown_code(std::string_view text);

// A link destination: every byte but the unreserved characters is
// percent-encoded, so no scheme, parenthesis or blank survives.
[[nodiscard]] std::string markdown_link_target(std::string_view text);

}  // namespace vesk::code_interpreter::helpers
