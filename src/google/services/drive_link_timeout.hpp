#pragma once
// The time limit of fetching a file's content for the Markdown conversion. The
// Drive download service hands it to the shared Google client for download
// links; the conversion names it when a download runs out of time.

#include <chrono>
#include <optional>

namespace vesk::google::services {

inline constexpr double GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS = 120.0;

// The limit in force: VESK_DRIVE_DOWNLOAD_LINK_TIMEOUT_SECONDS when set (tests
// shorten it), else the one above.
[[nodiscard]] inline std::chrono::milliseconds download_link_timeout(
    const std::optional<std::chrono::seconds>& setting) {
  if (setting) return *setting;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS));
}

}  // namespace vesk::google::services
