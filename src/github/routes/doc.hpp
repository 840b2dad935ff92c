#pragma once
// The documentation text of a GitHub route: its summary line, then the
// indented sections as callers read them in the catalogue and as MCP tool
// descriptions.

#include <string>

namespace vesk::github::routes {

// summary, a blank line, "Args:" with the request and headers entries.
[[nodiscard]] inline std::string route_doc(const std::string& summary,
                                           const std::string& request_entry = "request: The request object.") {
  return summary +
         "\n\n"
         "            Args:\n"
         "                " +
         request_entry +
         "\n"
         "                http_headers: The HTTP headers object.\n"
         "            ";
}

}  // namespace vesk::github::routes
