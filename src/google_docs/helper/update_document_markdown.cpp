#include "google_docs/helper/update_document_markdown.hpp"

#include "google_docs/requests/documents.hpp"
#include "google_drive/services/files.hpp"
#include "host/errors.hpp"

namespace vesk::google_docs::helper {

json::Value update_document_markdown(const requests::UpdateDocumentMarkdownRequest& /*request*/,
                                     const google_drive::services::GoogleDriveFileService& /*drive_service*/) {
  throw host::VeskException("Markdown update is not available yet", 501);
}

}  // namespace vesk::google_docs::helper
