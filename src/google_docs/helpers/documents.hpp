#pragma once
// The document operations: each turns its request record into one Google
// call by the API's own parameter names (absent fields as null, dropped by the
// service) and answers Google's JSON unchanged. Errors pass through.

#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::google::services {
class GoogleDriveFileService;
}

namespace vesk::google_docs {
namespace requests {
struct GetDocumentRequest;
struct GetListDocumentsRequest;
struct CreateDocumentRequest;
struct BatchUpdateDocumentRequest;
}  // namespace requests
namespace services {
class GoogleDocsDocumentsService;
}

namespace helpers {

// Drive's alias of the caller's root folder.
inline constexpr std::string_view ROOT_FOLDER_ID = "root";

// The Drive search text of list_documents: Docs and DOCX files, and the
// caller's own condition (Drive syntax, as given) when there is one.
// Throws host::BadRequestException for a condition that would close the
// brackets around it or leave a quoted text open.
[[nodiscard]] std::string documents_query(const std::optional<std::string>& query);

[[nodiscard]] json::Value get_document(const requests::GetDocumentRequest& request,
                                       const services::GoogleDocsDocumentsService& service);
[[nodiscard]] json::Value list_documents(const requests::GetListDocumentsRequest& request,
                                         const google::services::GoogleDriveFileService& service);
// Creates the document, then moves it into `folder_parent_id` when one is
// given; answers the creation's answer.
[[nodiscard]] json::Value create_document(const requests::CreateDocumentRequest& request,
                                          const services::GoogleDocsDocumentsService& documents_service,
                                          const google::services::GoogleDriveFileService& file_service);
[[nodiscard]] json::Value update_document(const requests::BatchUpdateDocumentRequest& request,
                                          const services::GoogleDocsDocumentsService& service);

}  // namespace helpers
}  // namespace vesk::google_docs
