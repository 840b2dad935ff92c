#pragma once
// Downloading one Drive file: Google types are exported (the requested or
// default format), a revision is fetched from its media, anything else from
// the file's media through Drive's download operation.

#include "google/client/endpoints.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <chrono>

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::google_drive::requests {
struct DownloadFileRequest;
}
namespace vesk::google::services {
class GoogleDriveFileService;
class GoogleDriveDownloadService;
}  // namespace vesk::google::services

namespace vesk::google_drive::helpers {

// How long a download may take: its longest fetch (an export or a file's
// media at most the media limit, a download link `link_timeout`), the
// metadata read and Drive's preparation of the download link.
[[nodiscard]] inline std::chrono::milliseconds download_time_limit(std::chrono::milliseconds link_timeout) {
  return std::max<std::chrono::milliseconds>(google::client::kMediaTimeout, link_timeout) + std::chrono::seconds(120);
}

struct DownloadResult {
  std::string filename;
  std::string mimetype;
  std::string content;
  std::size_t size = 0;
};

[[nodiscard]] DownloadResult download_file(const requests::DownloadFileRequest& request,
                                           const google::services::GoogleDriveFileService& file_service,
                                           const google::services::GoogleDriveDownloadService& download_service);

[[nodiscard]] bool is_google_workspace_file(std::string_view mime_type);
// The default export format of a Google type ("pdf" for types without one).
[[nodiscard]] std::string default_export_format(std::string_view mime_type);
// The MIME type asked of export for a format of a file of `file_type`: the
// type's own one where Drive's export table names one (Apps Script's "json"),
// else the format's ("application/pdf" when unknown).
[[nodiscard]] std::string export_mime_type(std::string_view file_type, std::string_view export_format);
// `filename` with its last extension replaced by `extension`.
[[nodiscard]] std::string change_filename_extension(std::string_view filename, std::string_view extension);

}  // namespace vesk::google_drive::helpers
