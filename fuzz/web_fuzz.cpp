// fuzz-links: vesk_web
// Arbitrary bytes into the parsers that read caller-controlled request text:
// multipart bodies, request heads (as the socket transport reads them),
// chunked bodies, request targets and query strings, header parameters and
// cookies. A MultipartError is the expected answer to bad input; anything else
// escaping, or any sanitizer report, is a fault.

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
#include <string>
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

void fuzz_chunked(std::string_view data) {
  // Fed in two pieces split where the first byte says, as bytes arrive.
  const std::size_t split = data.empty() ? 0 : static_cast<unsigned char>(data[0]) % data.size();
  vesk::web::ChunkedDecoder decoder;
  std::string out;
  std::string pending(data.substr(0, split));
  std::size_t used = decoder.feed(pending, out);
  check(used <= pending.size());
  pending.erase(0, used);
  pending.append(data.substr(split));
  used = decoder.feed(pending, out);
  check(used <= pending.size());
  check(out.size() <= data.size());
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

  const auto decoded_path = vesk::web::decode_path(target.path);
  check(vesk::json::utf8::is_valid(decoded_path));

  vesk::web::HeadLimits limits;
  limits.max_field_count = 16;
  limits.max_field_bytes = 512;
  limits.max_line_bytes = 256;
  const auto parsed = vesk::web::parse_request_head(data, limits);
  check(parsed.head.has_value() != (parsed.status != 0));
  vesk::web::Headers fields;
  if (parsed.head) {
    // An accepted head is one a strict reader frames one way only.
    check(!(parsed.head->chunked && parsed.head->content_length));
    check(parsed.head->headers.size() <= limits.max_field_count);
    check(data.ends_with("\r\n\r\n"));
    for (const auto& [name, value] : parsed.head->headers) {
      check(!name.empty() && name.find_first_of(std::string_view("\r\n :\0", 5)) == std::string::npos);
      check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    }
    fields = parsed.head->headers;
  } else {
    check(parsed.status == 400 || parsed.status == 414 || parsed.status == 431 || parsed.status == 501);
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
  // The first byte picks the parser, so one corpus covers all.
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0: fuzz_request_text(data); break;
    case 1: fuzz_multipart(data); break;
    default: fuzz_chunked(data); break;
  }
  return 0;
}
