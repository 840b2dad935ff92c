#include "google_docs/helpers/documents.hpp"

#include "common/mimetypes.hpp"
#include "google/client/params.hpp"
#include "google_docs/requests/documents.hpp"
#include "google_docs/services/documents.hpp"
#include "google/services/drive_files.hpp"
#include "host/errors.hpp"

#include <string_view>

namespace vesk::google_docs::helpers {

using google::client::optional_param;

namespace {

// Whether `condition` stays inside the brackets put around it: no bracket
// closes one it did not open, every bracket it opens is closed, and every
// quoted text ends (a backslash escapes the next character in a text).
// Brackets inside quoted texts are text. `double_quotes` says whether '"'
// also opens a text.
bool stays_in_brackets(std::string_view condition, bool double_quotes) {
  std::size_t depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < condition.size(); ++i) {
    const char c = condition[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || (double_quotes && c == '"')) {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return false;
      --depth;
    }
  }
  return quote == 0 && depth == 0;
}

}  // namespace

std::string documents_query(const std::optional<std::string>& query) {
  const std::string filter = "mimeType='" + common::MimeTypes::GOOGLE_DOCS.str() + "' or mimeType='" +
                             common::MimeTypes::DOCX.str() + "'";
  if (!query || query->empty()) return filter;
  // The caller's condition is Drive syntax and goes out as written, but it
  // must not close the brackets around it ("x) or (y"): the type filter
  // would then hold for only part of the query. It is checked reading '"'
  // both as a quote and as a plain character, so neither reading of the
  // query lets it out.
  if (!stays_in_brackets(*query, true) || !stays_in_brackets(*query, false)) {
    throw host::BadRequestException(
        "query must be one whole Drive search condition: its brackets and quoted texts must be closed.");
  }
  return "(" + filter + ") and (" + *query + ")";
}

json::Value get_document(const requests::GetDocumentRequest& request,
                         const services::GoogleDocsDocumentsService& service) {
  return service.get_document(
      {{"documentId", request.document_id}, {"suggestionsViewMode", optional_param(request.suggestions_view_mode)}});
}

json::Value list_documents(const requests::GetListDocumentsRequest& request,
                           const google::services::GoogleDriveFileService& service) {
  return service.list_files({{"q", documents_query(request.query)},
                             {"fields", "*"},
                             {"pageSize", optional_param(request.page_size)},
                             {"pageToken", optional_param(request.page_token)},
                             {"orderBy", optional_param(request.order_by)}});
}

json::Value create_document(const requests::CreateDocumentRequest& request,
                            const services::GoogleDocsDocumentsService& documents_service,
                            const google::services::GoogleDriveFileService& file_service) {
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

}  // namespace vesk::google_docs::helpers
