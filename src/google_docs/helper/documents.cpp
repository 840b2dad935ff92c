#include "google_docs/helper/documents.hpp"

#include "common/mimetypes.hpp"
#include "google/client/params.hpp"
#include "google_docs/requests/documents.hpp"
#include "google_docs/services/documents.hpp"
#include "google_drive/services/files.hpp"

namespace vesk::google_docs::helper {

using google::client::optional_param;
std::string documents_query(const std::optional<std::string>& query) {
  const std::string filter = "mimeType='" + common::MimeTypes::GOOGLE_DOCS.str() + "' or mimeType='" +
                             common::MimeTypes::DOCX.str() + "'";
  if (!query || query->empty()) return filter;
  return "(" + filter + ") and (" + *query + ")";
}

json::Value get_document(const requests::GetDocumentRequest& request,
                         const services::GoogleDocsDocumentsService& service) {
  return service.get_document(
      {{"documentId", request.document_id}, {"suggestionsViewMode", optional_param(request.suggestions_view_mode)}});
}

json::Value list_documents(const requests::GetListDocumentsRequest& request,
                           const google_drive::services::GoogleDriveFileService& service) {
  return service.list_files({{"q", documents_query(request.query)},
                             {"fields", "*"},
                             {"pageSize", optional_param(request.page_size)},
                             {"pageToken", optional_param(request.page_token)},
                             {"orderBy", optional_param(request.order_by)}});
}

json::Value create_document(const requests::CreateDocumentRequest& request,
                            const services::GoogleDocsDocumentsService& documents_service,
                            const google_drive::services::GoogleDriveFileService& file_service) {
  json::Value created = documents_service.create_document({{"body", json::Object{{"title", request.title}}}});
  if (request.folder_parent_id && !request.folder_parent_id->empty()) {
    const auto* id = created.is_object() ? created.as_object().if_contains("documentId") : nullptr;
    (void)file_service.update_file({{"fileId", id != nullptr ? *id : json::Value(nullptr)},
                                    {"addParents", *request.folder_parent_id},
                                    {"removeParents", ROOT_FOLDER_ID}});
  }
  return created;
}

json::Value update_document(const requests::BatchUpdateDocumentRequest& request,
                            const services::GoogleDocsDocumentsService& service) {
  json::Array requests;
  for (const auto& item : request.requests) requests.emplace_back(item);
  json::Object body{{"requests", std::move(requests)}};
  if (request.write_control) body["writeControl"] = *request.write_control;
  return service.batch_update_document({{"documentId", request.document_id}, {"body", std::move(body)}});
}

}  // namespace vesk::google_docs::helper
