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

// The status line and header fields of `response`, and its body unless it is
// streamed, appended to `out`. Fields a route may not set (framing,
// connection) or that are not valid HTTP are left out, so caller text can
// never split the head.
void serialize(Response& response, const Request& request, const AnswerShape& shape, std::string& out);
std::string serialize(Response& response, const Request& request, const AnswerShape& shape);

}  // namespace vesk::web::http_transport
