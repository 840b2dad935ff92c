#include "google_drive/routes/files.hpp"

#include "common/cursor_page.hpp"
#include "google/service_route.hpp"
#include "google/services/drive_link_timeout.hpp"
#include "google_drive/helpers/download_file.hpp"
#include "google_drive/helpers/files.hpp"
#include "google_drive/helpers/recent_files.hpp"
#include "google_drive/requests/download.hpp"
#include "google_drive/requests/files.hpp"
#include "google/services/drive_files.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_drive::routes {
namespace {

using google::service_for;
using google::service_route;
using handler::ExposedDefaultHeaders;
using handler::param;
using google::services::GoogleDriveFileService;

}  // namespace

void add_file_routes(handler::Router& router, const google::RouteDeps& deps) {
  const handler::ParamDecl params[]{param(handler::kRequestParam), param(handler::kHttpHeadersParam)};
  (void)router.post("/search_files")(handler::make_route(
      "search_files", "Search files in Google Drive.",
      [deps](const requests::SearchFileRequest& request, const ExposedDefaultHeaders& http_headers) {
        const json::Value answer =
            helpers::search_files(request, service_for<GoogleDriveFileService>(deps, http_headers));
        return common::cursor_page(answer, "files", "nextPageToken");
      },
      params, common::cursor_page_type<json::Value>()));
  (void)router.post("/get_file")(handler::make_route(
      "get_file", "Get a file's metadata from Google Drive.",
      service_route<GoogleDriveFileService, requests::GetFileRequest>(deps, helpers::get_file), params));
  // Its upload is required, which no MCP tool can carry.
  (void)router.post("/create_file")(handler::exclude_from_mcp(handler::make_route(
      "create_file", "Upload a new file to Google Drive.",
      service_route<GoogleDriveFileService, requests::CreateFileRequest>(deps, helpers::create_file), params)));
  (void)router.post("/create_folder")(handler::make_route(
      "create_folder", "Create a folder in Google Drive.",
      service_route<GoogleDriveFileService, requests::CreateFolderRequest>(deps, helpers::create_folder), params));
  (void)router.post("/update_file")(handler::make_route(
      "update_file", "Update a file's metadata and, optionally, its content.",
      service_route<GoogleDriveFileService, requests::UpdateFileRequest>(deps, helpers::update_file), params));
  (void)router.post("/update_folder")(handler::make_route(
      "update_folder", "Rename, describe or move a folder.",
      service_route<GoogleDriveFileService, requests::UpdateFolderRequest>(deps, helpers::update_folder), params));
  (void)router.post("/copy_file")(handler::make_route(
      "copy_file", "Copy a file in Google Drive.",
      service_route<GoogleDriveFileService, requests::CopyFileRequest>(deps, helpers::copy_file), params));
  (void)router.post("/delete_file")(handler::make_route(
      "delete_file", "Delete a file from Google Drive.",
      service_route<GoogleDriveFileService, requests::DeleteFileRequest>(deps, helpers::delete_file), params));
  (void)router.post("/download_file")(handler::with_time_limit(handler::exclude_from_mcp(handler::make_route(
      "download_file", "Download a file's content from Google Drive.",
      [deps](const requests::DownloadFileRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto credentials = deps.credentials_for(http_headers);
        auto result = helpers::download_file(request, google::services::GoogleDriveFileService(*credentials, deps.http),
                                            google::services::GoogleDriveDownloadService(
                                                *credentials, deps.http,
                                                google::services::download_link_timeout(deps.settings.drive_link_timeout)));
        handler::StreamingAnswer answer;
        answer.content_type = result.mimetype;
        // The web layer percent-encodes the name, so it cannot split the header.
        answer.filename = result.filename;
        answer.bytes = std::move(result.content);
        return handler::RouteResult(std::move(answer));
      },
      params, record::Type::any())),
      helpers::download_time_limit(google::services::download_link_timeout(deps.settings.drive_link_timeout))));
}

void add_recent_routes(handler::Router& router, const google::RouteDeps& deps) {
  (void)router.post("/list_recent_files_from_yesterday")(handler::make_route(
      "list_recent_files_from_yesterday", "List the files you modified or viewed since yesterday.",
      [deps](const ExposedDefaultHeaders& http_headers) -> json::Value {
        return helpers::recent_files(service_for<GoogleDriveFileService>(deps, http_headers),
                                    std::chrono::system_clock::now());
      },
      {param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::google_drive::routes
