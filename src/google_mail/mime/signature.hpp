#pragma once
// The user's Gmail signature in an outgoing body.

#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::google_mail::mime {

// The signature of the send-as list answer ({"sendAs": [...]}) for
// `user_email`: the first alias that is the default or whose "sendAsEmail" is
// exactly `user_email` decides; its "signature", or empty text when it has
// none. Empty text when no alias decides or the answer has another shape.
[[nodiscard]] std::string choose_signature(const json::Value& send_as_answer, std::string_view user_email);

// `body` with `signature` placed by the first rule that applies (tag names
// compared without regard to case, the signature inserted literally):
// "<br><br>" + signature before the first "</body>"; else before the first
// "</html>"; else appended when the body has "<html" or "<body" anywhere;
// else two line feeds and the signature appended. An empty signature leaves
// the body unchanged.
[[nodiscard]] std::string insert_signature(std::string_view body, std::string_view signature);

}  // namespace vesk::google_mail::mime
