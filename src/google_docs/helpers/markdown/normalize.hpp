#pragma once
// The Markdown text as the converter gets it: pieces split at the two
// characters backslash-n (callers often send escaped line breaks), trimmed,
// table rows joined by one line feed and other pieces kept apart by blank
// lines; then an asterisk bullet followed by an indented (or blank-line
// separated) asterisk bullet gets one more line feed, so the converter nests
// the list instead of running the lines together.

#include <string>
#include <string_view>

namespace vesk::google_docs::markdown {

[[nodiscard]] std::string normalize_whitespace(std::string_view content);

}  // namespace vesk::google_docs::markdown
