#pragma once
// One outbound call, described as data so that a client class can build it in a
// `Build…Request` helper and a test can inspect it without sending anything.

#include "http/headers.hpp"
#include "http/url.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::http {

struct NoBody {};

// Written with the program's one JSON serializer; sent as application/json.
struct JsonBody {
  json::Value value;
};

// Sent as application/x-www-form-urlencoded.
struct FormBody {
  Params fields;
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;  // present: the part is a file upload
  std::string content_type;             // empty: left to the transport's default
  std::string data;                     // raw bytes
};

// Sent as multipart/form-data with a generated boundary.
struct MultipartBody {
  std::vector<MultipartPart> parts;
};

// Bytes sent exactly as given.
struct RawBody {
  std::string data;
  std::string content_type;
};

// A stretch of shared bytes, sent without being copied into the request.
struct BodySegment {
  std::shared_ptr<const std::string> bytes;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Bytes sent as the concatenation of segments, read straight from their
// owners: large uploads (file content between multipart framing, or one chunk
// of it) never exist twice in memory.
struct SegmentedBody {
  std::vector<BodySegment> segments;
  std::string content_type;

  [[nodiscard]] std::size_t size() const noexcept {
    std::size_t total = 0;
    for (const auto& segment : segments) total += segment.length;
    return total;
  }
};

using Body = std::variant<NoBody, JsonBody, FormBody, MultipartBody, RawBody, SegmentedBody>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

struct Request {
  std::string method = "GET";
  // The real address of the service; the client applies VESK_UPSTREAM_REMAP.
  std::string url;
  Headers headers;
  // Appended to `url` percent-encoded, after any query the URL already has.
  Params query;
  Body body;
  std::chrono::milliseconds connect_timeout = kDefaultTimeout;
  // Whole call, connection and redirects included.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool follow_redirects = false;
  // Present: a body longer than this many bytes (decoded: a compressed
  // answer counts as what it expands to) stops the transfer with
  // ResponseTooLargeError instead of being held in memory. Absent: the
  // client's own bound (VESK_MAX_RESPONSE_BYTES) stops it with
  // ResponseOverCapError.
  std::optional<std::size_t> max_response_bytes;
  // Present: only the first this many bytes of the body are wanted; the
  // transfer stops there (closing its connection) and the answer holds them,
  // with the status and headers, as if that were all. For calls whose caller
  // reads no more than the status, to an address someone else chose.
  std::optional<std::size_t> keep_response_bytes;
  // An IP address ("203.0.113.7", "2001:db8::1") to connect to instead of
  // looking up the host of `url` (after remapping). The Host header and the
  // TLS name check stay on the URL's host, and only hops to that host and port
  // are pinned. A caller that vetted a name's addresses sets this so that the
  // connection goes to a vetted one, not to what a second lookup answers.
  std::optional<std::string> connect_address;
};

}  // namespace vesk::http
