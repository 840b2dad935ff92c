#include "web/http_answer_writer.hpp"

#include "host/logging.hpp"
#include "web/content_coding.hpp"
#include "web/headers.hpp"
#include "web/request_head.hpp"
#include "web/shared_gzip.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace vesk::web::http_transport {
namespace {

// Answers smaller than this fit in about one packet: compressing them saves no
// time on the wire and costs more than serving the request.
constexpr std::size_t kCompressFrom = 1024;

// A field value that cannot end its line early or cut the head short.
bool safe_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Writes an answer's head into room made for it at once (at most `most`
// bytes), so each short fixed piece costs a few moves rather than a call.
class HeadWriter {
 public:
  HeadWriter(std::string& out, std::size_t most) : out_(out) {
    const std::size_t start = out.size();
    out.resize(start + most);
    at_ = out.data() + start;
  }
  HeadWriter(const HeadWriter&) = delete;
  HeadWriter& operator=(const HeadWriter&) = delete;

  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
  void put_number(std::uint64_t number) { at_ = std::to_chars(at_, at_ + kNumberBytes, number).ptr; }
  // Gives back the room not written.
  void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

 private:
  static constexpr std::size_t kNumberBytes = 20;
  std::string& out_;
  char* at_;
};

// An answer head's bytes beside its reason phrase and fields: the status
// line's, the framing fields' and the blank line's, with room to spare.
constexpr std::size_t kFixedHeadBytes = 192;

}  // namespace

bool answer_has_body(const Response& response, const AnswerShape& shape) {
  return !response.is_streaming() && !shape.head_only;
}

void write_head(Response& response, const Request& request, const AnswerShape& shape, std::string& out) {
  if (response.status < 100 || response.status > 599) {
    host::logger("web")->error("answered with invalid status {}", response.status);
    response = error_response(500, "Internal Server Error");
  }
  const bool streamed = response.is_streaming();
  bool compressed = false;
  if (!streamed && response.body_text().size() >= kCompressFrom && !response.headers.contains("Content-Encoding") &&
      accepts_gzip(request.headers.value_or("Accept-Encoding", ""))) {
    if (response.shared_body) {
      // Compressed once for every answer that shares it.
      if (auto packed = shared_gzip_of(response.shared_body)) {
        response.shared_body = std::move(packed);
        compressed = true;
      }
    } else if (std::string packed = gzip_compress(response.body); !packed.empty()) {
      response.body = std::move(packed);
      compressed = true;
    }
  }
  auto reason = reason_phrase(response.status);
  if (reason.empty()) reason = "Unknown";
  std::size_t most = kFixedHeadBytes + reason.size();
  for (const auto& [name, value] : response.headers) most += name.size() + value.size() + 4;
  HeadWriter head(out, most);
  head.put("HTTP/1.1 ");
  head.put_number(static_cast<unsigned>(response.status));
  head.put(' ');
  head.put(reason);
  head.put("\r\n");
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    if (!is_token(name) || !safe_value(value)) {
      host::logger("web")->warn("dropped an answer header field that is not valid HTTP");
      continue;
    }
    head.put(name);
    head.put(": ");
    head.put(value);
    head.put("\r\n");
  }
  if (compressed) head.put("Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n");
  if (streamed) {
    if (!shape.head_only) head.put("Transfer-Encoding: chunked\r\n");
  } else if (response.status >= 200 && response.status != 204 && response.status != 304) {
    head.put("Content-Length: ");
    head.put_number(response.body_text().size());
    head.put("\r\n");
  }
  if (!shape.keep_alive) {
    head.put("Connection: close\r\n");
  } else if (shape.minor_version == 0) {
    head.put("Connection: keep-alive\r\n");
  }
  head.put("\r\n");
  head.finish();
}

std::string serialize(Response& response, const Request& request, const AnswerShape& shape) {
  std::string out;
  write_head(response, request, shape, out);
  if (answer_has_body(response, shape)) out += response.body_text();
  return out;
}

}  // namespace vesk::web::http_transport
