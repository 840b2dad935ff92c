#pragma once
// The time limit of fetching a file's content for the Markdown conversion. The
// Drive download service hands it to the shared Google client for download
// links; the conversion names it when a download runs out of time.

namespace vesk::google_drive::constants {

inline constexpr double GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS = 120.0;

}  // namespace vesk::google_drive::constants
