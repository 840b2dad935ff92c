#pragma once
// The head of an HTTP/1.1 request as it came off the wire, read strictly.
// Anything two readers could frame differently (a proxy in front and this
// server) is refused rather than guessed at, because a request line or body
// boundary taken differently is how a request gets smuggled past the proxy.
// Header fields keep the order and spelling the peer sent; values are not
// decoded in any way.

#include "web/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::web {

// Whether `text` is a token (RFC 9110): what a field name or method must be.
[[nodiscard]] bool is_token(std::string_view text) noexcept;

struct HeadLimits {
  std::size_t max_line_bytes = 8 * 1024;      // one field line or the request line (414 for that)
  std::size_t max_field_count = 100;          // 431 beyond
  std::size_t max_field_bytes = 64 * 1024;    // names and values together, 431 beyond
};

struct RequestHead {
  std::string method;  // one of GET HEAD POST PUT DELETE PATCH OPTIONS
  std::string target;  // raw, as sent
  int minor_version = 1;  // HTTP/1.<minor>, 0 or 1
  Headers headers;
  // How the body is framed: a length, chunked, or neither (no body).
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // Whether the connection may carry another request after this one.
  bool keep_alive = true;
  // The peer waits for "100 Continue" before it sends its body (never so
  // for HTTP/1.0, whose expectation is ignored).
  bool expect_continue = false;
};

struct HeadResult {
  std::optional<RequestHead> head;  // set when the head is acceptable
  int status = 0;                   // else the answer: 400, 414, 431 or 501
  std::string detail;
};

// Reads `head`: request line and field lines, each ending in CRLF, then the
// blank line (included in `head`). Refused with 400: a bad request line, an
// unknown method or version, a bare CR or LF, a line without a colon, a blank
// before the colon, obs-fold, a name that is not a token, NUL or other
// controls in a value, Content-Length with Transfer-Encoding, differing or
// non-digit Content-Length values, a missing or repeated Host on HTTP/1.1,
// Transfer-Encoding on HTTP/1.0.
// A Transfer-Encoding other than "chunked" is 501.
[[nodiscard]] HeadResult parse_request_head(std::string_view head, const HeadLimits& limits = {});

// Why a head was refused (status 0: it was not).
struct HeadRefusal {
  int status = 0;
  std::string_view detail;
};

// The same, read into `out`, whose strings keep their room: a connection
// reads request after request into one head and allocates only when a head
// outgrows the one before. Every member of `out` is set anew; after a
// refusal `out` holds no usable head.
[[nodiscard]] HeadRefusal parse_request_head(std::string_view head, RequestHead& out, const HeadLimits& limits = {});

// What a chunked body may take: a chunk whose size line would take the body
// past `max_body_bytes` is refused at that line, before any of its data is
// read, and the trailer fields together may take `max_trailer_bytes` (the
// head's own bound), so neither can keep a connection reading for nothing.
// Its framing (size lines with their extensions, the line ends around each
// chunk's data, the trailer fields) may take `framing_floor_bytes` and
// `framing_per_body_byte` more for each byte of data: a body of one-byte
// chunks with bare size lines frames each byte in five, while one sending
// long extensions around next to no data is refused once past that.
struct ChunkLimits {
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  std::size_t max_trailer_bytes = 64 * 1024;
  std::size_t framing_floor_bytes = 64 * 1024;
  std::size_t framing_per_body_byte = 8;
};

// Reads a chunked body incrementally. Chunk extensions are skipped, trailer
// fields checked as header lines are and then dropped; bytes after the final
// blank line belong to the next request. A size line with a blank after the
// size and no extension is bad.
class ChunkedDecoder {
 public:
  // `body_too_large`, `framing_too_large`: 413; `trailers_too_large`: 431; `bad`: 400.
  enum class State { more, done, bad, body_too_large, trailers_too_large, framing_too_large };

  // Appends the data of the chunks in `input` to `out` and returns how many
  // bytes of `input` it used; a partial line is left for the next call.
  // `out` holds the body decoded so far: `limits` bound it as a whole.
  std::size_t feed(std::string_view input, std::string& out, const ChunkLimits& limits = {});
  [[nodiscard]] State state() const noexcept { return state_; }
  // Bytes of data decoded so far, the framing around them not counted: what
  // the body brought.
  [[nodiscard]] std::uint64_t body_bytes() const noexcept { return body_bytes_; }

 private:
  enum class Step { size_line, data, data_end, trailer };
  static constexpr std::size_t kMaxLine = 4096;

  // Whether `more` bytes of framing fit beside the data decoded so far.
  [[nodiscard]] bool framing_fits(std::size_t more, const ChunkLimits& limits) const noexcept;

  Step step_ = Step::size_line;
  State state_ = State::more;
  std::uint64_t left_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t framing_bytes_ = 0;
};

}  // namespace vesk::web
