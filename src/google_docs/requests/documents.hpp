#pragma once
// Request bodies of the Docs document routes. Values reach Google as given:
// no record compares them with Google's vocabularies.

#include "handler/model.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_docs::requests {

struct CreateDocumentRequest : handler::BaseRequestModel {
  std::string title;
  std::optional<std::string> folder_parent_id;

  static const record::RecordType& record_type();
};

struct GetDocumentRequest : handler::BaseRequestModel {
  std::string document_id;
  std::optional<std::string> suggestions_view_mode;

  static const record::RecordType& record_type();
};

struct BatchUpdateDocumentRequest : handler::BaseRequestModel {
  std::string document_id;
  std::vector<json::Object> requests;
  std::optional<json::Object> write_control;

  static const record::RecordType& record_type();
};

struct GetListDocumentsRequest : handler::BaseRequestModel {
  // Drive query syntax, joined to the Docs-or-DOCX condition.
  std::optional<std::string> query;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> page_token;
  std::optional<std::string> order_by;

  static const record::RecordType& record_type();
};

struct UpdateDocumentMarkdownRequest : handler::BaseRequestModel {
  std::string document_id;
  std::string markdown_content;

  static const record::RecordType& record_type();
};

// A plain record: the copy answer is never filtered.
struct CopyRequest {
  std::string source_document_id;
  std::optional<std::int64_t> start_index;
  std::optional<std::int64_t> end_index;
  std::string destination_document_id;
  std::int64_t destination_index = 0;
  std::optional<bool> add_ending_page_break = false;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_docs::requests
