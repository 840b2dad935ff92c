#include "web/prepared_json.hpp"

#include "web/content_coding.hpp"

#include <utility>

namespace vesk::web {
namespace {

// Below this an answer fits in about a packet; compressing saves nothing.
constexpr std::size_t kCompressFrom = 1024;

}  // namespace

PreparedJson::PreparedJson(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {
  if (text_->size() >= kCompressFrom) {
    std::string packed = gzip_compress(*text_);
    if (!packed.empty()) gzipped_ = std::make_shared<const std::string>(std::move(packed));
  }
}

Response PreparedJson::response(const Request& request) const {
  if (gzipped_ && accepts_gzip(request.headers.value_or("Accept-Encoding", ""))) {
    Response response =
        plain_response({}, 200, "application/json", {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}});
    response.shared_body = gzipped_;
    return response;
  }
  // The transport compresses only for peers that take gzip: this one goes out as it is.
  Response response = plain_response({}, 200, "application/json");
  response.shared_body = text_;
  return response;
}

}  // namespace vesk::web
