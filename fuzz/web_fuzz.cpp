// fuzz-links: vesk_web
// Arbitrary bytes into the parsers that read caller-controlled request text:
// multipart bodies, request heads, request targets and query strings, header
// parameters and cookies. A MultipartError is the expected answer to bad input;
// anything else escaping, or any sanitizer report, is a fault.

#include "json/utf8.hpp"
#include "web/body.hpp"
#include "web/header_params.hpp"
#include "web/multipart.hpp"
#include "web/request.hpp"
#include "web/request_head.hpp"
#include "web/target.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Names the broken property in the crash report.
#define check(condition)                                          \
  do {                                                            \
    if (!(condition)) {                                           \
      std::fprintf(stderr, "property violated: %s\n", #condition); \
      std::abort();                                               \
    }                                                             \
  } while (false)

void fuzz_multipart(std::string_view data) {
  // First line: the Content-Type value; the rest: the body.
  const auto nl = data.find('\n');
  const std::string_view content_type = data.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
  vesk::web::MultipartLimits limits;
  limits.max_parts = 16;
  limits.max_part_header_bytes = 256;
  try {
    const auto parts = vesk::web::parse_multipart(content_type, body, limits);
    check(parts.size() <= limits.max_parts);
    std::size_t total = 0;
    for (const auto& part : parts) {
      total += part.data.size();
      check(vesk::json::utf8::is_valid(part.name));
      if (part.filename) check(vesk::json::utf8::is_valid(*part.filename));
    }
    check(total <= body.size());
  } catch (const vesk::web::MultipartError& e) {
    check(e.status() == 400);
  }
}

void fuzz_request_text(std::string_view data) {
  const auto target = vesk::web::split_target(data);
  check(target.path.size() + target.query.size() <= data.size());
  check(vesk::json::utf8::is_valid(vesk::web::percent_decode(target.path)));
  for (const auto& [name, value] : vesk::web::parse_query(target.query)) {
    check(vesk::json::utf8::is_valid(name) && vesk::json::utf8::is_valid(value));
  }
  const auto encoded = vesk::web::percent_encode(data);
  check(encoded.find_first_of("\r\n ") == std::string::npos);

  const auto fields = vesk::web::parse_head_fields(data);
  for (const auto& [name, value] : fields) {
    check(!name.empty() && name.find_first_of(std::string_view("\r\n :\0", 5)) == std::string::npos);
    check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  (void)vesk::web::parse_header_value(data);
  const auto request = vesk::web::make_request("POST", data, fields, std::string(data));
  (void)request.cookies();
  (void)request.media_type();
  try {
    (void)vesk::web::read_form(request);
  } catch (const vesk::web::MultipartError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the parser, so one corpus covers both.
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] & 1) {
    fuzz_multipart(data);
  } else {
    fuzz_request_text(data);
  }
  return 0;
}
