#include "google_docs/routes/comments.hpp"

#include "common/cursor_page.hpp"
#include "google/service_route.hpp"
#include "google/requests/comments.hpp"
#include "google/services/user_info.hpp"
#include "google_docs/helpers/comments.hpp"
#include "google/services/drive_comments.hpp"
#include "google/services/drive_files.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_docs::routes {
namespace {

using handler::ExposedDefaultHeaders;
using handler::param;

constexpr const char* kListCommentsDoc =
    "List comments in a Google Doc file.\n\nArgs:\n    request: The request object.\n    http_headers: The HTTP "
    "headers.\n\nReturns:\n    The list of comments in the document.";
constexpr const char* kSummarizeCommentsDoc =
    "Summarize comments in a Google Doc file.\n\nArgs:\n    request: The request object.\n    http_headers: The "
    "HTTP headers.\n\nReturns:\n    The summary of comments in the document.";

}  // namespace

void add_comment_routes(handler::Router& router, const google::RouteDeps& deps) {
  (void)router.post("/list_comments")(handler::make_route(
      "list_comments", kListCommentsDoc,
      [deps](const google::requests::ListCommentsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const json::Value answer = helpers::list_comment(
            request, google::service_for<google::services::GoogleDriveCommentsService>(deps, http_headers));
        return common::cursor_page(answer, "comments", "nextPageToken");
      },
      {param(handler::kRequestParam), param(handler::kHttpHeadersParam)}, common::cursor_page_type<json::Value>()));
  (void)router.post("/summarize_comments")(handler::make_route(
      "summarize_comments", kSummarizeCommentsDoc,
      [deps](const google::requests::SummarizeCommentsRequest& request,
             const ExposedDefaultHeaders& http_headers) -> json::Value {
        const auto credentials = deps.credentials_for(http_headers);
        return helpers::summarize_comment(request,
                                         google::services::GoogleDriveCommentsService(*credentials, deps.http),
                                         google::services::GoogleDriveFileService(*credentials, deps.http),
                                         google::services::GoogleUserInfoService(*credentials, deps.http));
      },
      {param(handler::kRequestParam), param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::google_docs::routes
