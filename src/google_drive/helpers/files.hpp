#pragma once
// The Drive file operations: each turns its request record into one Drive
// call's parameter map (absent fields as null, dropped by the service) and
// answers Drive's JSON unchanged. Errors pass through.

#include "google/client/api_client.hpp"
#include "json/json.hpp"
#include "record/input_file.hpp"

#include <string>
#include <string_view>

namespace vesk::google_drive::requests {
struct SearchFileRequest;
struct GetFileRequest;
struct CreateFileRequest;
struct CreateFolderRequest;
struct UpdateFileRequest;
struct UpdateFolderRequest;
struct CopyFileRequest;
struct DeleteFileRequest;
}  // namespace vesk::google_drive::requests

namespace vesk::google::services {
class GoogleDriveFileService;
}

namespace vesk::google_drive::helpers {

inline constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";

// `text` as a quoted Drive query literal's content: backslash and single
// quote escaped, so a caller's id cannot change what the query asks.
[[nodiscard]] std::string escape_query_text(std::string_view text);

// Media over an uploaded file's content, shared rather than copied.
[[nodiscard]] google::client::MediaUpload media_of(const record::InputFile& file, bool resumable);

[[nodiscard]] json::Value search_files(const requests::SearchFileRequest& request,
                                       const google::services::GoogleDriveFileService& service);
[[nodiscard]] json::Value get_file(const requests::GetFileRequest& request,
                                   const google::services::GoogleDriveFileService& service);
[[nodiscard]] json::Value create_file(const requests::CreateFileRequest& request,
                                      const google::services::GoogleDriveFileService& service);
[[nodiscard]] json::Value create_folder(const requests::CreateFolderRequest& request,
                                        const google::services::GoogleDriveFileService& service);
[[nodiscard]] json::Value update_file(const requests::UpdateFileRequest& request,
                                      const google::services::GoogleDriveFileService& service);
[[nodiscard]] json::Value update_folder(const requests::UpdateFolderRequest& request,
                                        const google::services::GoogleDriveFileService& service);
[[nodiscard]] json::Value copy_file(const requests::CopyFileRequest& request,
                                    const google::services::GoogleDriveFileService& service);
[[nodiscard]] json::Value delete_file(const requests::DeleteFileRequest& request,
                                      const google::services::GoogleDriveFileService& service);

}  // namespace vesk::google_drive::helpers
