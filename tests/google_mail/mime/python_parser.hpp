#pragma once
// Runs tests/google_mail/mime/parse_message.py (Python's email package) on
// messages and answers what it found, so tests read our output with a parser
// that shares no code with the builder. One run reads many messages, since
// starting Python costs far more than parsing.

#include "json/json.hpp"

#include <string>
#include <vector>

namespace vesk::google_mail::mime::testing {

// The parser's description of each message, in order: "headers" ([name,
// decoded value] pairs in order), "content_type", "charset", "cte",
// "defects", "addresses" (per address field: [display name, address] pairs),
// and "text" / "base64" / "filename" for a leaf part or "parts" for a
// multipart. Fails the test (and throws) when the parser cannot run.
[[nodiscard]] std::vector<json::Object> parse_with_python(const std::vector<std::string>& messages);
[[nodiscard]] json::Object parse_with_python(const std::string& message);

}  // namespace vesk::google_mail::mime::testing
