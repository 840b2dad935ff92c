// fuzz-links: vesk_web
// Arbitrary bytes as a multipart/form-data upload: the first line is the
// Content-Type value, the rest the body. A MultipartError (400) is the
// expected answer to bad input; the parts read never hold more than the body
// or more than the limits allow, and their names are valid text.

#include "fuzz/harness/fuzz_input.hpp"
#include "json/utf8.hpp"
#include "web/body.hpp"
#include "web/multipart.hpp"
#include "web/request.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

void fuzz_input(std::string_view data) {
  const auto nl = data.find('\n');
  const std::string_view content_type = data.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
  vesk::web::MultipartLimits limits;
  limits.max_parts = 16;
  limits.max_part_header_bytes = 256;
  limits.max_part_header_lines = 8;
  try {
    const auto parts = vesk::web::parse_multipart(content_type, body, limits);
    FUZZ_CHECK(parts.size() <= limits.max_parts);
    std::size_t total = 0;
    for (const auto& part : parts) {
      total += part.data.size();
      FUZZ_CHECK(part.headers.size() <= limits.max_part_header_lines);
      FUZZ_CHECK(vesk::json::utf8::is_valid(part.name));
      if (part.filename) FUZZ_CHECK(vesk::json::utf8::is_valid(*part.filename));
    }
    FUZZ_CHECK(total <= body.size());
  } catch (const vesk::web::MultipartError& e) {
    FUZZ_CHECK(e.status() == 400);
  }

  // The same body as a route reads its form, with the server's limits.
  const auto request = vesk::web::make_request("POST", "/upload", {{"Content-Type", std::string(content_type)}},
                                               std::string(body));
  try {
    (void)vesk::web::read_form(request);
  } catch (const vesk::web::MultipartError& e) {
    FUZZ_CHECK(e.status() == 400);
  }
}
