#pragma once
// The file type categories the Drive summaries count by, and the cache keys
// their results live under. The server (looking a result up) and the task
// workers (storing it) compute the keys on their own, so a key depends on its
// arguments alone.

#include "common/mimetypes.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::google_drive::tasks {

inline constexpr std::string_view GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_KEY = "google_drive_summarize_all_files";
inline constexpr std::string_view GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_KEY =
    "google_drive_summarize_folder_total_files";

// MIME type -> category, in table order; every other type is "others".
[[nodiscard]] const std::vector<std::pair<common::MimeType, std::string_view>>& mimetype_to_file_type();

// The category of `mime_type`, matched by exact text (case, blanks and
// parameters count), "others" when the table does not hold it.
[[nodiscard]] std::string_view get_file_type_category(std::string_view mime_type);

// "google_drive_summarize_all_files_" + email
[[nodiscard]] std::string get_summarize_all_files_cache_key(std::string_view email);
// "google_drive_summarize_folder_total_files_" + email + "_" + folder_id
[[nodiscard]] std::string get_summarize_files_cache_key(std::string_view email, std::string_view folder_id);

}  // namespace vesk::google_drive::tasks
