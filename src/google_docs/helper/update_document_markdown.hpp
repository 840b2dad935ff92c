#pragma once
// Replaces a document's content with Markdown text: the text becomes a
// cleaned DOCX file, uploaded through Drive as the document's new content.

#include "json/json.hpp"

namespace vesk::google_drive::services {
class GoogleDriveFileService;
}

namespace vesk::google_docs {
namespace requests {
struct UpdateDocumentMarkdownRequest;
}

namespace helper {

// Drive's resource of the updated file, with all fields.
[[nodiscard]] json::Value update_document_markdown(const requests::UpdateDocumentMarkdownRequest& request,
                                                   const google_drive::services::GoogleDriveFileService& drive_service);

}  // namespace helper
}  // namespace vesk::google_docs
