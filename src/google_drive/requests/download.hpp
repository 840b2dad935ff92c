#pragma once
// The bodies of POST "/download_file" and "/get_markdown_content": plain
// records, so their answers are never post-filtered.

#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_drive::requests {

struct DownloadFileRequest {
  std::string id;
  std::optional<std::string> export_format;
  std::optional<std::string> revision_id;
  std::optional<bool> acknowledge_abuse;
  std::optional<bool> supports_all_drives;

  static const record::RecordType& record_type();
};

struct ConvertMarkdownRequest {
  std::string id;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_drive::requests
