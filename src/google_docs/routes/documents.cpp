#include "google_docs/routes/documents.hpp"

#include "common/cursor_page.hpp"
#include "google/service_route.hpp"
#include "google_docs/helpers/copy_content/copy_content.hpp"
#include "google_docs/helpers/documents.hpp"
#include "google_docs/helpers/update_document_markdown.hpp"
#include "google_docs/requests/documents.hpp"
#include "google_docs/services/documents.hpp"
#include "google/services/drive_files.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

#include <string>

namespace vesk::google_docs::routes {
namespace {

using google::service_for;
using google::service_route;
using google::services::GoogleDriveFileService;
using handler::ExposedDefaultHeaders;
using handler::param;
using services::GoogleDocsDocumentsService;

std::string doc(const char* first_line) {
  return std::string(first_line) + "\n\nArgs:\n    request: The request object.\n    http_headers: The HTTP headers.";
}

}  // namespace

void add_document_routes(handler::Router& router, const google::RouteDeps& deps) {
  const handler::ParamDecl params[]{param(handler::kRequestParam), param(handler::kHttpHeadersParam)};
  (void)router.post("/get_document")(handler::make_route(
      "get_document", doc("Get a Google Doc by ID."),
      service_route<GoogleDocsDocumentsService, requests::GetDocumentRequest>(deps, helpers::get_document), params));
  (void)router.post("/list_documents")(handler::make_route(
      "list_documents", doc("List Google Docs in Google Drive."),
      [deps](const requests::GetListDocumentsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const json::Value answer =
            helpers::list_documents(request, service_for<GoogleDriveFileService>(deps, http_headers));
        return common::cursor_page(answer, "files", "nextPageToken");
      },
      params, common::cursor_page_type<json::Value>()));
  (void)router.post("/create_document")(handler::make_route(
      "create_document", doc("Create a new Google Doc."),
      [deps](const requests::CreateDocumentRequest& request, const ExposedDefaultHeaders& http_headers) -> json::Value {
        const auto credentials = deps.credentials_for(http_headers);
        const GoogleDocsDocumentsService documents(*credentials, deps.http);
        const GoogleDriveFileService files(*credentials, deps.http);
        return helpers::create_document(request, documents, files);
      },
      params));
  (void)router.post("/update_document")(handler::make_route(
      "update_document", doc("Update a Google Doc."),
      service_route<GoogleDocsDocumentsService, requests::BatchUpdateDocumentRequest>(deps, helpers::update_document),
      params));
  (void)router.post("/copy_content")(handler::make_route(
      "copy_content", doc("Copy content from one Google Doc to another."),
      service_route<GoogleDocsDocumentsService, requests::CopyRequest>(deps, helpers::copy_content::copy_content),
      params));
  (void)router.post("/update_document_markdown")(handler::make_route(
      "update_document_markdown", doc("Update a Google Doc with markdown content."),
      service_route<GoogleDriveFileService, requests::UpdateDocumentMarkdownRequest>(
          deps, helpers::update_document_markdown),
      params));
}

}  // namespace vesk::google_docs::routes
