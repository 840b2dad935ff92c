#pragma once
// Turns a route's answer into the bytes the socket sends: its status line,
// header fields and (unless streamed) its body, gzip-compressed when the
// caller takes that and it is worth it. Part of the HTTP transport only.

#include "web/request.hpp"
#include "web/response.hpp"

#include <string>

namespace vesk::web::http_transport {

struct AnswerShape {
  bool keep_alive = true;
  bool head_only = false;  // a HEAD request: no body goes out
  int minor_version = 1;
};

// The status line and header fields of `response`, appended to `out`. Fields
// a route may not set (framing, connection) or that are not valid HTTP are
// left out, so caller text can never split the head. The body stays in
// `response` (body_text()), gzip-compressed first when the caller takes that
// and it pays, for the transport to send after the head without copying it
// beside the head; whether it goes out at all is `answer_has_body`. Written
// in the request's context: a line it logs names the request through it.
void write_head(Response& response, const Request& request, const AnswerShape& shape, std::string& out);

// Whether the body of `response` follows its head on the wire.
[[nodiscard]] bool answer_has_body(const Response& response, const AnswerShape& shape);

// Head and body in one string, for an answer sent at once and never again.
std::string serialize(Response& response, const Request& request, const AnswerShape& shape);

}  // namespace vesk::web::http_transport
