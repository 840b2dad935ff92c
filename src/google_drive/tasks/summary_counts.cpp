#include "google_drive/tasks/summary_counts.hpp"

namespace vesk::google_drive::tasks {

void add_count(json::Object& counts, std::string_view category, std::int64_t count) {
  if (auto* existing = counts.if_contains(category)) {
    existing->as_int64() += count;
  } else {
    counts.emplace(category, count);
  }
}

void merge_counts(json::Object& counts, const json::Object& more) {
  for (const auto& [category, count] : more) add_count(counts, category, count.as_int64());
}

std::optional<json::Object> as_counts(const json::Value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  json::Object counts;
  for (const auto& [category, count] : *object) {
    if (count.is_int64() && count.as_int64() > 0) {
      counts.emplace(category, count.as_int64());
    } else if (count.is_uint64() && count.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX) && count.as_uint64() > 0) {
      counts.emplace(category, static_cast<std::int64_t>(count.as_uint64()));
    } else {
      return std::nullopt;
    }
  }
  return counts;
}

}  // namespace vesk::google_drive::tasks
