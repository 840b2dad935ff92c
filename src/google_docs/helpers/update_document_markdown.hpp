#pragma once
// Replaces a document's content with Markdown text: the text becomes a
// cleaned DOCX file, uploaded through Drive as the document's new content.

#include "json/json.hpp"

#include <string>

namespace vesk::google::services {
class GoogleDriveFileService;
}

namespace vesk::google_docs {
namespace requests {
struct UpdateDocumentMarkdownRequest;
}

namespace helpers {

// The Markdown converted to DOCX (pandoc, isolated) and cleaned: one-inch
// margins, bordered tables, links rebuilt, no bookmarks. 422 when the text
// cannot be made a document (a converter limit or failure).
[[nodiscard]] std::string convert_markdown_to_docx(const std::string& markdown_content);

// Uploads the converted text through Drive as the document's new content, in
// one request; nothing reaches Drive when the conversion fails. Drive's
// resource of the updated file, with all fields.
[[nodiscard]] json::Value update_document_markdown(const requests::UpdateDocumentMarkdownRequest& request,
                                                   const google::services::GoogleDriveFileService& drive_service);

}  // namespace helpers
}  // namespace vesk::google_docs
