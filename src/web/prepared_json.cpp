#include "web/prepared_json.hpp"

#include "web/content_coding.hpp"

#include <utility>

namespace vesk::web {
namespace {

// Below this an answer fits in about a packet; compressing saves nothing.
constexpr std::size_t kCompressFrom = 1024;

}  // namespace

PreparedJson::PreparedJson(std::string text) : text_(std::move(text)) {
  if (text_.size() >= kCompressFrom) gzipped_ = gzip_compress(text_);
}

Response PreparedJson::response(const Request& request) const {
  if (!gzipped_.empty() && accepts_gzip(request.headers.value_or("Accept-Encoding", ""))) {
    return plain_response(gzipped_, 200, "application/json",
                          {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}});
  }
  // The transport compresses only for peers that take gzip: this one goes out as it is.
  return plain_response(text_, 200, "application/json");
}

}  // namespace vesk::web
