#pragma once
// A JSON answer that stays the same from one request to the next (a document
// built from the route table), serialized and compressed once and then
// served as shared bytes: no request pays for building, writing, compressing
// or copying it.

#include "web/request.hpp"
#include "web/response.hpp"

#include <memory>
#include <string>

namespace vesk::web {

class PreparedJson {
 public:
  // `text`: the serialized document.
  explicit PreparedJson(std::string text);

  [[nodiscard]] const std::string& text() const noexcept { return *text_; }
  // 200 with the document, gzip-encoded for a peer that takes it; the body
  // is shared with every other answer of it.
  [[nodiscard]] Response response(const Request& request) const;

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const std::string> gzipped_;  // null when compressing would not pay
};

}  // namespace vesk::web
