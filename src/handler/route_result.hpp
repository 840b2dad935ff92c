#pragma once
// What a route function may answer. The answer wrapper (interface.hpp) turns each form
// into the {"data", "meta"} envelope, except redirects and streams, which pass unchanged.
// These are the handler's own small types; the HTTP layer converts them to its responses.

#include "handler/constant_data.hpp"
#include "handler/response/response.hpp"
#include "json/json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::handler {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An answer the route renders itself: its status is kept, its body becomes the data.
struct WebAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  HeaderList headers;
};

struct RedirectAnswer {
  std::string url;
  int status = 302;
};

// Hands one chunk to the peer; false when the peer is gone and producing should stop.
using ChunkWriter = std::function<bool(std::string_view chunk)>;
// Writes the whole body through the writer, after status and headers have gone out.
using StreamProducer = std::function<void(const ChunkWriter& write)>;

// A download or a stream: either whole bytes or a producer of chunks.
struct StreamingAnswer {
  int status = 200;
  std::string content_type = "application/octet-stream";
  HeaderList headers;
  // Offered as an attachment under this name when set.
  std::optional<std::string> filename;
  std::optional<std::string> bytes;
  StreamProducer producer;
};

// A (data, meta) pair. Data given as a web answer contributes its body only.
struct DataMeta {
  std::variant<json::Value, WebAnswer> data;
  json::Value meta;
};

class RouteResult {
 public:
  using Variant = std::variant<json::Value, ApiResponse, DataMeta, WebAnswer, RedirectAnswer, StreamingAnswer,
                               std::shared_ptr<const ConstantData>>;

  RouteResult() : value_(json::Value(nullptr)) {}
  // Plain data; records are written to JSON before they get here (make_route does it).
  RouteResult(json::Value data) : value_(std::move(data)) {}      // NOLINT(google-explicit-constructor)
  RouteResult(ApiResponse response) : value_(std::move(response)) {}  // NOLINT(google-explicit-constructor)
  RouteResult(DataMeta pair) : value_(std::move(pair)) {}         // NOLINT(google-explicit-constructor)
  RouteResult(WebAnswer answer) : value_(std::move(answer)) {}    // NOLINT(google-explicit-constructor)
  RouteResult(RedirectAnswer answer) : value_(std::move(answer)) {}  // NOLINT(google-explicit-constructor)
  RouteResult(StreamingAnswer answer) : value_(std::move(answer)) {}  // NOLINT(google-explicit-constructor)
  // Data that is the same for every call: its envelope is written once.
  RouteResult(std::shared_ptr<const ConstantData> data)  // NOLINT(google-explicit-constructor)
      : value_(std::move(data)) {}

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  [[nodiscard]] Variant& value() noexcept { return value_; }

 private:
  Variant value_;
};

}  // namespace vesk::handler
