#pragma once
// Message bodies of Gmail answers as text. The API sends a whole message
// ("raw", format "raw") and every part's content ("body"."data", format
// "full") as base64url; a caller asking for decoded bodies gets them as UTF-8
// text in place, with the answer's structure unchanged.

#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::google_mail::mime {

// Lenient base64 as Gmail's data is read: both the URL-safe and the standard
// alphabet; any other character but "=" skipped; decoding stops where "="
// completes a group; an "=" before a group's second character skipped. None
// when the data ends inside a group or the bytes are not strict UTF-8.
[[nodiscard]] std::optional<std::string> decode_body_text(std::string_view encoded);

// A copy of a message, thread or draft answer in which every text "raw" and
// every text "data" of an object "body", in objects at any depth (and objects
// directly inside lists), is replaced by its decoded text. A value that does
// not decode stays as it was; nothing else changes; lists directly inside
// lists are not entered.
[[nodiscard]] json::Object decode_email_body(const json::Object& response);

}  // namespace vesk::google_mail::mime
