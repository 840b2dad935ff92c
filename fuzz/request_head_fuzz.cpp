// fuzz-links: vesk_web
// Arbitrary bytes as a connection's stream, read as the socket transport reads
// it: heads up to the blank line parsed into one reused head, the target split
// and decoded, then the body by its length or its chunks (fed in two pieces,
// as bytes arrive), then the next request. A refused head ends the stream with
// 400, 414, 431 or 501; an accepted one is one a strict reader frames one way only.

#include "fuzz/harness/fuzz_input.hpp"
#include "json/utf8.hpp"
#include "web/body.hpp"
#include "web/caller_credentials.hpp"
#include "web/content_coding.hpp"
#include "web/header_params.hpp"
#include "web/request.hpp"
#include "web/request_head.hpp"
#include "web/target.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vesk;

constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxTrailer = 512;

// The body after an accepted head; false when the stream cannot go on.
bool read_body(const web::RequestHead& head, std::string_view& stream, std::string& body) {
  if (head.chunked) {
    // Split where the stream's first byte says, as bytes arrive.
    const std::size_t split = stream.empty() ? 0 : static_cast<unsigned char>(stream[0]) % stream.size();
    web::ChunkedDecoder decoder;
    const web::ChunkLimits chunk_limits{.max_body_bytes = kMaxBody, .max_trailer_bytes = kMaxTrailer};
    std::size_t used = decoder.feed(stream.substr(0, split), body, chunk_limits);
    FUZZ_CHECK(used <= split);
    if (decoder.state() == web::ChunkedDecoder::State::more) {
      // The unused tail of the first piece comes again with the rest.
      const std::size_t more = decoder.feed(stream.substr(used), body, chunk_limits);
      FUZZ_CHECK(more <= stream.size() - used);
      used += more;
    }
    FUZZ_CHECK(body.size() <= stream.size());
    FUZZ_CHECK(body.size() <= kMaxBody);
    stream.remove_prefix(used);
    return decoder.state() == web::ChunkedDecoder::State::done;
  }
  const std::uint64_t length = head.content_length.value_or(0);
  if (length > std::min<std::uint64_t>(stream.size(), kMaxBody)) return false;
  body.assign(stream.substr(0, length));
  stream.remove_prefix(length);
  return true;
}

void serve(web::RequestHead& head, std::string body) {
  FUZZ_CHECK(!(head.chunked && head.content_length));
  FUZZ_CHECK(head.minor_version == 0 || head.minor_version == 1);
  for (const auto& [name, value] : head.headers) {
    FUZZ_CHECK(web::is_token(name));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  web::Request request;
  request.method = head.method;
  web::split_owned_target(head.target, request.query_string);
  request.path = web::decode_owned_path(std::move(head.target));
  FUZZ_CHECK(json::utf8::is_valid(request.path));
  request.query_params = web::parse_query(request.query_string);
  for (const auto& [name, value] : request.query_params) {
    FUZZ_CHECK(json::utf8::is_valid(name) && json::utf8::is_valid(value));
  }
  request.headers = std::move(head.headers);
  web::keep_last_credentials(request.headers);
  FUZZ_CHECK(request.headers.get_all("X-Api-Key").size() <= 1 && request.headers.get_all("Authorization").size() <= 1);
  if (const auto coding = web::body_codings(request.headers); coding && web::is_known_coding(*coding)) {
    std::string decoded;
    if (web::inflate_body(*coding, body, kMaxBody, decoded) == web::InflateResult::ok) {
      FUZZ_CHECK(decoded.size() <= kMaxBody);
      body = std::move(decoded);
    }
  }
  request.body = std::move(body);
  (void)request.cookies();
  (void)request.media_type();
  if (const std::string* accept = request.headers.find("Accept")) (void)web::parse_header_value(*accept);
  try {
    (void)web::read_form(request);
  } catch (const web::MultipartError& e) {
    FUZZ_CHECK(e.status() == 400);
  }
}

}  // namespace

void fuzz_input(std::string_view stream) {
  web::HeadLimits limits;
  limits.max_field_count = 16;
  limits.max_field_bytes = 1024;
  limits.max_line_bytes = 512;
  web::RequestHead head;
  while (!stream.empty()) {
    const auto end = stream.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    const web::HeadRefusal refusal = web::parse_request_head(stream.substr(0, end + 4), head, limits);
    stream.remove_prefix(end + 4);
    if (refusal.status != 0) {
      FUZZ_CHECK(refusal.status == 400 || refusal.status == 414 || refusal.status == 431 || refusal.status == 501);
      FUZZ_CHECK(!refusal.detail.empty());
      return;
    }
    FUZZ_CHECK(head.headers.size() <= limits.max_field_count);
    std::string body;
    if (!read_body(head, stream, body)) return;
    const bool keep_alive = head.keep_alive;
    serve(head, std::move(body));
    if (!keep_alive) return;
  }
}
