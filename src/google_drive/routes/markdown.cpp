#include "google_drive/routes/markdown.hpp"

#include "google/credentials/auth.hpp"
#include "google/services/drive_link_timeout.hpp"
#include "google_drive/helpers/markdown_converter.hpp"
#include "google_drive/helpers/download_file.hpp"
#include "google_drive/requests/download.hpp"
#include "google/services/drive_files.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"


namespace vesk::google_drive::routes {
namespace {

using handler::ExposedDefaultHeaders;
using handler::param;

constexpr int kDownloadTimeoutStatus = 504;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Google's own types are exported to their default format first (a document
// as DOCX, a presentation as PPTX), so those convert as well.
helpers::DownloadResult download(const requests::ConvertMarkdownRequest& request, const google::RouteDeps& deps,
                                const ExposedDefaultHeaders& http_headers) {
  const auto credentials = deps.credentials_for(http_headers);
  requests::DownloadFileRequest download_request;
  download_request.id = request.id;
  const auto link_timeout = google::services::download_link_timeout(deps.settings.drive_link_timeout);
  try {
    return helpers::download_file(download_request, google::services::GoogleDriveFileService(*credentials, deps.http),
                                 google::services::GoogleDriveDownloadService(*credentials, deps.http, link_timeout));
  } catch (const google::services::DownloadTimeoutError& timed_out) {
    // It names the limit that ended the download: an export's media limit
    // or the link's own.
    throw host::VeskException(timed_out.what(), kDownloadTimeoutStatus);
  }
}

}  // namespace

void add_markdown_routes(handler::Router& router, const google::RouteDeps& deps) {
  (void)router.post("/get_markdown_content")(handler::with_time_limit(handler::make_route(
      "get_markdown_content", "Get the content of a PDF, DOCX or PPTX file in Google Drive as Markdown.",
      [deps](const requests::ConvertMarkdownRequest& request, const ExposedDefaultHeaders& http_headers) -> json::Value {
        const helpers::MarkdownConverterService converters;
        const helpers::DownloadResult file = download(request, deps, http_headers);
        const helpers::MarkdownConverter* converter = nullptr;
        try {
          converter = &converters.get_converter(file.mimetype);
        } catch (const helpers::InvalidValueError&) {
          throw helpers::InvalidValueError("Unsupported file type: " + file.mimetype +
                                               ". Supported types: " + joined(converters.get_supported_mime_types()),
                                           400);
        }
        return json::Object{{"name", file.filename}, {"markdown", converter->convert(file.content)}};
      },
      {param(handler::kRequestParam), param(handler::kHttpHeadersParam)}),
      helpers::download_time_limit(google::services::download_link_timeout(deps.settings.drive_link_timeout))));
}

}  // namespace vesk::google_drive::routes
