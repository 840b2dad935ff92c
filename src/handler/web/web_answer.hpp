#pragma once
// The web answer of a wrapped route: the envelope as JSON with its status, a
// redirect, or a download (whole bytes or streamed in chunks).

#include "handler/interface.hpp"
#include "web/response.hpp"

namespace vesk::handler {

[[nodiscard]] web::Response to_web_response(WrappedAnswer answer);
// The same response from the envelope already written as text.
[[nodiscard]] web::Response to_web_response(WrittenAnswer answer);

}  // namespace vesk::handler
