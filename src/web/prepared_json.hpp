#pragma once
// A JSON answer that stays the same from one request to the next (a document
// built from the route table), serialized and compressed once and then
// served as bytes: no request pays for building, writing or compressing it.

#include "web/request.hpp"
#include "web/response.hpp"

#include <string>

namespace vesk::web {

class PreparedJson {
 public:
  // `text`: the serialized document.
  explicit PreparedJson(std::string text);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // 200 with the document, gzip-encoded for a peer that takes it.
  [[nodiscard]] Response response(const Request& request) const;

 private:
  std::string text_;
  std::string gzipped_;  // empty when compressing would not pay
};

}  // namespace vesk::web
