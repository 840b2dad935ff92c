#pragma once
// Copies a range of one document into another, or the same, document at an
// index, optionally closed by a page break; answers where the copy landed.

#include "json/json.hpp"

namespace vesk::google_docs {
namespace requests {
struct CopyRequest;
}
namespace services {
class GoogleDocsDocumentsService;
}

namespace helpers::copy_content {

// {"document_id", "paste_start_index", "paste_end_index"}.
[[nodiscard]] json::Value copy_content(const requests::CopyRequest& request,
                                       const services::GoogleDocsDocumentsService& service);

}  // namespace helpers::copy_content
}  // namespace vesk::google_docs
