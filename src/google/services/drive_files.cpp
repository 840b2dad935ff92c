#include "google/services/drive_files.hpp"

#include "google/client/errors.hpp"
#include "host/runtime/fiber.hpp"

#include <cstdio>
#include <thread>

namespace vesk::google::services {
namespace {

using google::client::ApiMethod;

constexpr ApiMethod kFilesGet{"GET", "files/{fileId}"};
constexpr ApiMethod kFilesList{"GET", "files"};
constexpr ApiMethod kFilesCreate{"POST", "files"};
constexpr ApiMethod kFilesUpdate{"PATCH", "files/{fileId}"};
constexpr ApiMethod kFilesCopy{"POST", "files/{fileId}/copy"};
constexpr ApiMethod kFilesDelete{"DELETE", "files/{fileId}"};
constexpr ApiMethod kFilesExport{"GET", "files/{fileId}/export"};
constexpr ApiMethod kFilesDownload{"POST", "files/{fileId}/download"};
constexpr ApiMethod kOperationsGet{"GET", "operations/{name}"};
constexpr ApiMethod kRevisionsGet{"GET", "files/{fileId}/revisions/{revisionId}"};

// "range" names no Drive parameter; a caller that passes one gets no range.
json::Object without_range(const json::Object& params) {
  json::Object out = google::services::GoogleServiceBase::filter_none_params(params);
  out.erase("range");
  return out;
}

}  // namespace

GoogleDriveFileService::GoogleDriveFileService(const google::credentials::GoogleCredentials& credentials,
                                               std::shared_ptr<http::Client> http)
    : GoogleServiceBase(credentials, std::move(http), "drive", "v3") {}

json::Value GoogleDriveFileService::get_file(const json::Object& params) const {
  return service().request(kFilesGet, filter_none_params(params)).execute();
}

json::Value GoogleDriveFileService::list_files(const json::Object& params) const {
  return service().request(kFilesList, filter_none_params(params)).execute();
}

google::client::PageIterator GoogleDriveFileService::list_files_iterate(const json::Object& params,
                                                                        host::runtime::PageWalk walk) const {
  return google::client::PageIterator(service(), service().request(kFilesList, filter_none_params(params)), walk);
}

json::Value GoogleDriveFileService::create_file(const json::Object& params,
                                                std::optional<google::client::MediaUpload> media) const {
  return service().request(kFilesCreate, filter_none_params(params), std::move(media)).execute();
}

json::Value GoogleDriveFileService::update_file(const json::Object& params,
                                                std::optional<google::client::MediaUpload> media) const {
  return service().request(kFilesUpdate, filter_none_params(params), std::move(media)).execute();
}

json::Value GoogleDriveFileService::copy_file(const json::Object& params) const {
  return service().request(kFilesCopy, filter_none_params(params)).execute();
}

json::Value GoogleDriveFileService::delete_file(const json::Object& params) const {
  return service().request(kFilesDelete, filter_none_params(params)).execute();
}

DownloadTimeoutError::DownloadTimeoutError(std::chrono::milliseconds limit)
    : http::TimeoutError([limit] {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(limit).count());
        return std::string("Download timed out after ") + seconds + " seconds";
      }()),
      limit_(limit) {}

GoogleDriveDownloadService::GoogleDriveDownloadService(const google::credentials::GoogleCredentials& credentials,
                                                       std::shared_ptr<http::Client> http,
                                                       std::chrono::milliseconds link_timeout,
                                                       std::chrono::milliseconds media_timeout)
    : GoogleServiceBase(credentials, std::move(http), "drive", "v3"),
      link_timeout_(link_timeout),
      media_timeout_(media_timeout) {}

std::string GoogleDriveDownloadService::export_file(const json::Object& params) const {
  try {
    return service().request(kFilesExport, without_range(params)).execute_content(media_timeout_);
  } catch (const http::TimeoutError&) {
    throw DownloadTimeoutError(media_timeout_);
  }
}

std::string GoogleDriveDownloadService::get_file_media(const json::Object& params) const {
  json::Object start = without_range(params);
  // files.download takes neither of these; the metadata read has judged them.
  start.erase("acknowledgeAbuse");
  start.erase("supportsAllDrives");
  json::Value operation = service().request(kFilesDownload, start).execute();
  for (int poll = 0;; ++poll) {
    const auto* object = operation.if_object();
    if (object == nullptr) throw google::client::GoogleApiError(502, "Drive answered a download with no operation");
    if (const auto* done = object->if_contains("done"); done != nullptr && done->is_bool() && done->as_bool()) {
      if (const auto* error = object->if_contains("error"); error != nullptr && error->is_object()) {
        const auto* message = error->as_object().if_contains("message");
        throw google::client::GoogleApiError(
            502, message != nullptr && message->is_string() ? std::string(message->as_string()) : "Drive download failed");
      }
      const auto* response = object->if_contains("response");
      const auto* uri = response != nullptr && response->is_object() ? response->as_object().if_contains("downloadUri")
                                                                     : nullptr;
      if (uri == nullptr || !uri->is_string()) {
        throw google::client::GoogleApiError(502, "Drive finished a download without a download link");
      }
      try {
        return service().fetch_link(uri->as_string(), link_timeout_);
      } catch (const http::TimeoutError&) {
        throw DownloadTimeoutError(link_timeout_);
      }
    }
    const auto* name = object->if_contains("name");
    if (name == nullptr || !name->is_string()) {
      throw google::client::GoogleApiError(502, "Drive answered a download with an unnamed operation");
    }
    if (poll >= kMaxOperationPolls) throw google::client::GoogleApiError(504, "Drive did not finish the download in time");
    host::runtime::sleep_for(kPollInterval);
    operation = service().request(kOperationsGet, {{"name", *name}}).execute();
  }
}

std::string GoogleDriveDownloadService::get_revision_media(const json::Object& params) const {
  try {
    return service().request(kRevisionsGet, without_range(params)).execute_media(media_timeout_);
  } catch (const http::TimeoutError&) {
    throw DownloadTimeoutError(media_timeout_);
  }
}

}  // namespace vesk::google::services
