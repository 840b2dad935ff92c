#pragma once
// One outbound call, described as data so that a client class can build it in a
// `Build…Request` helper and a test can inspect it without sending anything.

#include "http/headers.hpp"
#include "http/url.hpp"
#include "json/json.hpp"

#include <chrono>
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

using Body = std::variant<NoBody, JsonBody, FormBody, MultipartBody, RawBody>;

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
  // An IP address ("203.0.113.7", "2001:db8::1") to connect to instead of
  // looking up the host of `url` (after remapping). The Host header and the
  // TLS name check stay on the URL's host, and only hops to that host and port
  // are pinned. A caller that vetted a name's addresses sets this so that the
  // connection goes to a vetted one, not to what a second lookup answers.
  std::optional<std::string> connect_address;
};

}  // namespace vesk::http
