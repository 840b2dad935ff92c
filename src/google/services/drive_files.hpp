#pragma once
// Drive API v3 services of the files collection. Each operation takes one
// parameter map by Drive's names ("fileId", "pageSize", ..., "body"), drops
// its null entries, makes one call and answers Drive's JSON unchanged; media
// travels beside the map. Errors pass through as GoogleApiError.

#include "google/client/api_client.hpp"
#include "google/services/base.hpp"
#include "google/services/drive_link_timeout.hpp"
#include "http/errors.hpp"
#include "json/json.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace vesk::google::services {

class GoogleDriveFileService : public google::services::GoogleServiceBase {
 public:
  GoogleDriveFileService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  [[nodiscard]] json::Value get_file(const json::Object& params) const;
  [[nodiscard]] json::Value list_files(const json::Object& params) const;
  // The pages of files.list, fetched as they are taken, within `walk`'s bounds.
  [[nodiscard]] google::client::PageIterator list_files_iterate(const json::Object& params,
                                                                host::runtime::PageWalk walk = {}) const;
  [[nodiscard]] json::Value create_file(const json::Object& params,
                                        std::optional<google::client::MediaUpload> media = std::nullopt) const;
  [[nodiscard]] json::Value update_file(const json::Object& params,
                                        std::optional<google::client::MediaUpload> media = std::nullopt) const;
  [[nodiscard]] json::Value copy_file(const json::Object& params) const;
  [[nodiscard]] json::Value delete_file(const json::Object& params) const;
};

// A file's content did not arrive within the limit of the fetch that carried
// it (an export's or a revision's media limit, a download link's own); the
// message names that limit: "Download timed out after 600.0 seconds".
class DownloadTimeoutError : public http::TimeoutError {
 public:
  explicit DownloadTimeoutError(std::chrono::milliseconds limit);
  [[nodiscard]] std::chrono::milliseconds limit() const noexcept { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

// Content of Drive files: export of Google types, the media of a file (through
// Drive's long-running download operation and its link) and of a revision.
// A fetch of content that runs out of its limit throws DownloadTimeoutError.
class GoogleDriveDownloadService : public google::services::GoogleServiceBase {
 public:
  // Polls of the download operation before giving up, and the pause between.
  static constexpr int kMaxOperationPolls = 60;
  static constexpr std::chrono::milliseconds kPollInterval{500};

  // `link_timeout`: how long fetching a download link may take;
  // `media_timeout`: an export or a revision's media.
  GoogleDriveDownloadService(const google::credentials::GoogleCredentials& credentials,
                             std::shared_ptr<http::Client> http,
                             std::chrono::milliseconds link_timeout = download_link_timeout(std::nullopt),
                             std::chrono::milliseconds media_timeout = google::client::kMediaTimeout);

  // files.export ("fileId", "mimeType"); export takes no "alt".
  [[nodiscard]] std::string export_file(const json::Object& params) const;
  // files.download, polled until done (bounded), then its "downloadUri".
  [[nodiscard]] std::string get_file_media(const json::Object& params) const;
  // revisions.get with alt=media ("fileId", "revisionId", "acknowledgeAbuse").
  [[nodiscard]] std::string get_revision_media(const json::Object& params) const;

 private:
  std::chrono::milliseconds link_timeout_;
  std::chrono::milliseconds media_timeout_;
};

}  // namespace vesk::google::services
