#include "google_docs/requests/documents.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_docs::requests {
namespace {

record::FieldOptions described(const char* description) { return {.description = description}; }

using record::defaults_to_null;

constexpr const char* kBatchUpdateReference = "Docs: https://developers.google.com/docs/api/reference/rest/v1/"
                                              "documents/request";
constexpr const char* kWriteControlReference = "Docs: https://developers.google.com/docs/api/reference/rest/v1/"
                                               "documents/batchUpdate#writecontrol";
constexpr const char* kDriveQueryGuide = "Docs: https://developers.google.com/drive/api/guides/search-files";
constexpr const char* kFilesListReference = "Docs: https://developers.google.com/drive/api/reference/rest/v3/"
                                            "files/list#query-parameters";

}  // namespace

const record::RecordType& CreateDocumentRequest::record_type() {
  using R = CreateDocumentRequest;
  static const auto type =
      record::Record<R>("CreateDocumentRequest")
          .description("Create document request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::title, "title", described("Title of the document."))
          .field(&R::folder_parent_id, "folder_parent_id",
                 defaults_to_null(
                     "ID of the parent folder. If not provided, the document will be created in the root folder."))
          .build();
  return *type;
}

const record::RecordType& GetDocumentRequest::record_type() {
  using R = GetDocumentRequest;
  static const auto type = record::Record<R>("GetDocumentRequest")
                               .description("Get document request model.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::document_id, "document_id", described("ID of the document."))
                               .field(&R::suggestions_view_mode, "suggestions_view_mode",
                                      defaults_to_null("View mode for suggestions."))
                               .build();
  return *type;
}

const record::RecordType& BatchUpdateDocumentRequest::record_type() {
  using R = BatchUpdateDocumentRequest;
  static const auto type =
      record::Record<R>("BatchUpdateDocumentRequest")
          .description("Batch update document request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::document_id, "document_id", described("ID of the document."))
          .field(&R::requests, "requests",
                 {.description = std::string("List of Google Docs API requests to perform in batch. It is a list of "
                                             "updates to apply to the document. ") +
                                 kBatchUpdateReference})
          .field(&R::write_control, "write_control",
                 defaults_to_null(std::string("Provides control over how write requests are executed.") +
                        kWriteControlReference))
          .build();
  return *type;
}

const record::RecordType& GetListDocumentsRequest::record_type() {
  using R = GetListDocumentsRequest;
  static const auto type =
      record::Record<R>("GetListDocumentsRequest")
          .description("Get document list request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::query, "query",
                 defaults_to_null(std::string("Query string to filter documents. ") + kDriveQueryGuide))
          .field(&R::page_size, "page_size", defaults_to_null("Number of documents to return."))
          .field(&R::page_token, "page_token", defaults_to_null("Token for pagination."))
          .field(&R::order_by, "order_by",
                 defaults_to_null(std::string("A comma-separated list of sort keys. ") + kFilesListReference))
          .build();
  return *type;
}

const record::RecordType& UpdateDocumentMarkdownRequest::record_type() {
  using R = UpdateDocumentMarkdownRequest;
  static const auto type =
      record::Record<R>("UpdateDocumentMarkdownRequest")
          .description("Update document request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::document_id, "document_id", described("ID of the document."))
          .field(&R::markdown_content, "markdown_content",
                 described("Markdown content in string format to update the document with."))
          .build();
  return *type;
}

const record::RecordType& CopyRequest::record_type() {
  using R = CopyRequest;
  static const auto type =
      record::Record<R>("CopyRequest")
          .description("Batch content document request model.")
          .field(&R::source_document_id, "source_document_id",
                 described("ID of the source document for copying content"))
          .field(&R::start_index, "start_index", defaults_to_null("Start index of the content to copy"))
          .field(&R::end_index, "end_index", defaults_to_null("End index of the content to copy"))
          .field(&R::destination_document_id, "destination_document_id",
                 described("ID of the destination document for pasting content"))
          .field(&R::destination_index, "destination_index",
                 described("Index in the destination document to paste the content"))
          .field(&R::add_ending_page_break, "add_ending_page_break",
                 {.default_value = false, .description = "Whether to add a page break at the end of the pasted content"})
          .build();
  return *type;
}

}  // namespace vesk::google_docs::requests
