#pragma once
// Fixed values of the Drive type summaries.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace vesk::google_drive::tasks {

// The user's credential handed to a summary run; "{}" is the user's e-mail
// address. Each run gets an entry of its own (the run id follows after ":"),
// because the entry is removed by the read that redeems it: two summaries of
// one user started together must not take each other's credential.
inline constexpr std::string_view GOOGLE_AUTH_CACHE_KEY_FORMAT = "google_drive::auth:{}";
inline constexpr std::chrono::seconds GOOGLE_AUTH_CACHE_TTL{1800};

inline constexpr std::chrono::seconds GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_TTL{3600};
inline constexpr int GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_TASK_MAX_RETRY = 3;
inline constexpr double GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_RETRY_DELAY_SECONDS = 2.0;

inline constexpr std::chrono::seconds GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_TTL{3600};
inline constexpr int GOOGLE_DRIVE_SUMMARIZE_FOLDER_TASK_MAX_RETRY = 3;
inline constexpr double GOOGLE_DRIVE_SUMMARIZE_FOLDER_CACHE_RETRY_DELAY_SECONDS = 2.0;

inline constexpr std::string_view SUMMARIZE_ALL_FILES_TASK = "summarize_all_files_by_type_task";
inline constexpr std::string_view SUMMARIZE_FOLDER_FILES_TASK = "summarize_folder_files_by_type_task";

inline constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";

// Levels below the summarised folder a walk descends. Drive nests folders at
// most 100 deep; a deeper walk fails rather than answer a cut-off count.
inline constexpr int kMaxFolderDepth = 100;

}  // namespace vesk::google_drive::tasks
