#pragma once
// Releases as GitHub's REST answers describe them, validated as a whole: every
// field without a default must be present, and the nullable ones may be null.

#include "github/utils/date_time.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::github {

struct ReleaseReaction {
  std::string url;
  std::int64_t total_count = 0;
  std::int64_t plus_one = 0;   // "+1"
  std::int64_t minus_one = 0;  // "-1"
  std::int64_t laugh = 0;
  std::int64_t confused = 0;
  std::int64_t heart = 0;
  std::int64_t hooray = 0;
  std::int64_t eyes = 0;
  std::int64_t rocket = 0;
  static const record::RecordType& record_type();
  [[nodiscard]] static ReleaseReaction from_dict(const json::Value& data);
};

struct ReleaseAssetUploader {
  std::string login;
  std::int64_t id = 0;
  std::string node_id;
  std::string avatar_url;
  // GitHub documents it as nullable and sends null for most accounts.
  std::optional<std::string> gravatar_id;
  std::string url;
  std::string html_url;
  std::string followers_url;
  std::string following_url;
  std::string gists_url;
  std::string starred_url;
  std::string subscriptions_url;
  std::string organizations_url;
  std::string repos_url;
  std::string events_url;
  std::string received_events_url;
  std::string type;
  bool site_admin = false;
  static const record::RecordType& record_type();
  [[nodiscard]] static ReleaseAssetUploader from_dict(const json::Value& data);
};

struct ReleaseAsset {
  std::string url;
  std::string browser_download_url;
  std::int64_t id = 0;
  std::string node_id;
  std::string name;
  std::optional<std::string> label;
  std::string state;
  std::string content_type;
  std::int64_t size = 0;
  std::int64_t download_count = 0;
  DateTime created_at;
  DateTime updated_at;
  std::optional<ReleaseAssetUploader> uploader;
  static const record::RecordType& record_type();
  [[nodiscard]] static ReleaseAsset from_dict(const json::Value& data);
};

struct Release {
  std::string url;
  std::string html_url;
  std::string assets_url;
  std::string upload_url;
  std::optional<std::string> tarball_url;
  std::optional<std::string> zipball_url;
  std::int64_t id = 0;
  std::string node_id;
  std::string tag_name;
  std::string target_commitish;
  std::optional<std::string> name;
  std::optional<std::string> body;
  bool draft = false;
  bool prerelease = false;
  DateTime created_at;
  std::optional<DateTime> published_at;
  ReleaseAssetUploader author;
  std::vector<ReleaseAsset> assets;
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::optional<std::int64_t> mentions_count;
  std::optional<std::string> discussion_url;
  std::optional<ReleaseReaction> reactions;
  static const record::RecordType& record_type();
  // Throws record::ValidationError naming every field at fault.
  [[nodiscard]] static Release from_dict(const json::Value& data);
};

}  // namespace vesk::github
