#include "google_drive/helpers/recent_files.hpp"

#include "google/client/date_time.hpp"
#include "google/services/drive_files.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace vesk::google_drive::helpers {
namespace {

using google::client::Micros;

std::optional<Micros> stamp_of(const json::Object& file, std::string_view field) {
  const auto* value = file.if_contains(field);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
  try {
    return google::client::parse_iso8601(value->as_string()).utc();
  } catch (const google::client::DateTimeFormatError&) {
    return std::nullopt;
  }
}

// Files in listing order, each id once (a repeat keeps its place, takes the later object).
struct Collected {
  std::vector<std::string> order;
  std::map<std::string, json::Object> files;

  void put(const std::string& id, json::Object file) {
    if (!files.contains(id)) order.push_back(id);
    files[id] = std::move(file);
  }
};

Collected files_since(const google::services::GoogleDriveFileService& service, std::string_view field,
                      const std::string& threshold) {
  Collected out;
  auto pages = service.list_files_iterate({{"orderBy", std::string(field) + " desc"},
                                           {"q", "trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
                                           {"fields", "*"}});
  while (auto page = pages.next()) {
    const auto* files = page->as_object().if_contains("files");
    if (files == nullptr || !files->is_array()) continue;
    for (const auto& item : files->as_array()) {
      const auto* file = item.if_object();
      // Listed newest first by this stamp: the first file that is not recent ends the walk.
      if (file == nullptr || !is_file_timestamp_after(*file, field, threshold)) return out;
      const auto* id = file->if_contains("id");
      out.put(id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string(), *file);
    }
  }
  return out;
}

std::optional<Micros> sort_key(const json::Object& file) {
  const auto modified = stamp_of(file, MODIFIED_BY_ME_TIME);
  const auto viewed = stamp_of(file, VIEWED_BY_ME_TIME);
  if (modified && viewed) return std::max(*modified, *viewed);
  return modified ? modified : viewed;
}

}  // namespace

std::string get_yesterday_date(google::client::TimePoint now) {
  return google::client::format_rfc3339_utc(now - std::chrono::days(1));
}

bool is_file_timestamp_after(const json::Object& file, std::string_view field, std::string_view time) {
  const auto stamp = stamp_of(file, field);
  if (!stamp) return false;
  return *stamp >= google::client::parse_iso8601(time).utc();
}

json::Array recent_files(const google::services::GoogleDriveFileService& service, google::client::TimePoint now) {
  const std::string threshold = get_yesterday_date(now);
  Collected merged = files_since(service, MODIFIED_BY_ME_TIME, threshold);
  Collected viewed = files_since(service, VIEWED_BY_ME_TIME, threshold);
  for (const auto& id : viewed.order) merged.put(id, std::move(viewed.files[id]));

  std::vector<std::pair<std::optional<Micros>, json::Object>> keyed;
  keyed.reserve(merged.order.size());
  for (const auto& id : merged.order) {
    json::Object& file = merged.files[id];
    keyed.emplace_back(sort_key(file), std::move(file));
  }
  // Latest first; files without any stamp last; equal keys keep merge order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    return a.first && *a.first > *b.first;
  });
  json::Array out;
  for (auto& [key, file] : keyed) out.emplace_back(std::move(file));
  return out;
}

}  // namespace vesk::google_drive::helpers
