#pragma once
// The files the user modified or viewed during the last 24 hours, folders
// and trashed files excluded, most recent first: two listings ordered by each
// stamp, each read only as far as its files are recent, merged by id.

#include "google/client/credentials.hpp"
#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::google::services {
class GoogleDriveFileService;
}

namespace vesk::google_drive::helpers {

// Enum for timestamp fields used in Google Drive file metadata.
inline constexpr std::string_view MODIFIED_BY_ME_TIME = "modifiedByMeTime";
inline constexpr std::string_view VIEWED_BY_ME_TIME = "viewedByMeTime";

[[nodiscard]] json::Array recent_files(const google::services::GoogleDriveFileService& service,
                                       google::client::TimePoint now);

// `now` minus one day as RFC 3339 in UTC ending in "Z".
[[nodiscard]] std::string get_yesterday_date(google::client::TimePoint now);

// The file's stamp `field` is at or after `time` (instants compared); a
// missing, empty or unreadable stamp is not.
[[nodiscard]] bool is_file_timestamp_after(const json::Object& file, std::string_view field, std::string_view time);

}  // namespace vesk::google_drive::helpers
