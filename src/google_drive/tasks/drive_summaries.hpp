#pragma once
// The counting behind the two Drive type summaries: every file a user can see
// (split into My Drive and shared with the user), and one folder tree. Both
// fail as a whole: an error of any Drive call or cache step reaches the
// caller, and no count that misses part of its files is stored.

#include "json/json.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vesk::host {
class CacheService;
}
namespace vesk::host::runtime {
class Executor;
}
namespace vesk::http {
class Client;
}
namespace vesk::google::credentials {
class GoogleCredentials;
}
namespace vesk::google::services {
class GoogleDriveFileService;
}

namespace vesk::google_drive::tasks {

// What a count reaches Drive with. Folder listings run side by side on
// `executor` (the shared fan-out's bound), each with a file service of its own.
struct DriveAccess {
  const google::credentials::GoogleCredentials& credentials;
  std::shared_ptr<http::Client> http;
  host::runtime::Executor& executor;
};

// {"total_all_files", "total_shared_with_me_files", "total_my_drive_files"}:
// non-trashed files (folders never count) per category; a file counts in My
// Drive when its first parent lies in the My Drive folder tree. Stored under
// the user's whole-Drive key for an hour, then answered.
[[nodiscard]] json::Object process_all_files_summary(const std::string& email, host::CacheService& cache,
                                                     const DriveAccess& drive);

// Counts per category of the non-trashed files in `folder_id` and every
// folder below it. A subfolder with a stored summary is not listed; its
// counts are used. Every folder listed gets its own entry (an hour), deepest
// first; a folder under several parents is listed once and counts under each.
[[nodiscard]] json::Object process_folder_summary(const std::string& email, const std::string& folder_id,
                                                  host::CacheService& cache, const DriveAccess& drive);

// The My Drive root folder's id (the parent Drive reports for an item lying
// directly in My Drive); nothing when My Drive holds no item.
[[nodiscard]] std::optional<std::string> get_root_folder_id(const google::services::GoogleDriveFileService& files);
// The ids of the non-trashed folders directly inside `parent_folder_id`, in
// listing order.
[[nodiscard]] std::vector<std::string> get_all_folders_children_ids(const std::string& parent_folder_id,
                                                                    const google::services::GoogleDriveFileService& files);
// The My Drive root and every non-trashed folder below it; empty when there
// is no root.
[[nodiscard]] std::unordered_set<std::string> get_user_drive_folder_ids(const DriveAccess& drive);

}  // namespace vesk::google_drive::tasks
