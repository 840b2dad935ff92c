#include "google_drive/tasks/run_marker.hpp"

#include "google_drive/tasks/callback_url_list.hpp"
#include "host/cache/cache_service.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <exception>

namespace vesk::google_drive::tasks {
namespace {

// The cache cannot remove an entry only while it holds a given value, so an
// ended mark is overwritten with this short-lived empty value instead.
constexpr std::string_view kEnded;
constexpr std::chrono::seconds kEndedLifetime{1};

struct Mark {
  std::string run_id;
  std::int64_t started = 0;  // seconds since the epoch
  std::vector<std::string> callback_urls;
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The run a stored value marks; nothing for an ended or unreadable mark, or
// for one older than `lifetime` when given. A join rewrites the entry with a
// fresh lifetime, so the lifetime is counted from the run's start as the mark
// records it.
std::optional<Mark> read_mark(const std::optional<std::string>& stored, std::optional<std::chrono::seconds> lifetime) {
  if (!stored || stored->empty()) return std::nullopt;
  try {
    const json::Value value = json::parse(*stored);
    Mark mark;
    mark.run_id = std::string(value.at("run_id").as_string());
    mark.started = value.at("started").as_int64();
    for (const auto& url : value.at("callback_urls").as_array()) mark.callback_urls.emplace_back(url.as_string());
    if (lifetime && now_seconds() >= mark.started + lifetime->count()) return std::nullopt;
    return mark;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string write_mark(const Mark& mark) {
  return json::dump(
      json::Object{{"run_id", mark.run_id}, {"started", mark.started}, {"callback_urls", url_list(mark.callback_urls)}});
}

}  // namespace

RunMarker::RunMarker(host::CacheService& cache, std::string key, std::chrono::seconds lifetime)
    : cache_(cache), key_(std::move(key)), lifetime_(lifetime) {}

RunMarker::Claim RunMarker::claim_or_join(const std::string& run_id, const std::vector<std::string>& callback_urls) {
  for (int round = 1;; ++round) {
    const auto stored = cache_.get(key_);
    auto mark = read_mark(stored, lifetime_);
    if (!mark) {
      Mark ours{run_id, now_seconds(), {}};
      add_urls(ours.callback_urls, callback_urls);
      if (cache_.compare_and_set(key_, stored, write_mark(ours), lifetime_)) return Claim::kClaimed;
    } else {
      if (callback_urls.empty()) return Claim::kJoined;
      add_urls(mark->callback_urls, callback_urls);
      if (cache_.compare_and_set(key_, *stored, write_mark(*mark), lifetime_)) return Claim::kJoined;
    }
    host::CacheService::pause_after_lost_race(round);
  }
}

bool RunMarker::running() { return read_mark(cache_.get(key_), lifetime_).has_value(); }

std::optional<std::vector<std::string>> RunMarker::finish(const std::string& run_id) {
  for (int round = 1;; ++round) {
    const auto stored = cache_.get(key_);
    // A run that outlived its mark still reaches the callers who joined it.
    auto mark = read_mark(stored, std::nullopt);
    if (!mark || mark->run_id != run_id) return std::nullopt;
    if (cache_.compare_and_set(key_, *stored, kEnded, kEndedLifetime)) return std::move(mark->callback_urls);
    host::CacheService::pause_after_lost_race(round);
  }
}

}  // namespace vesk::google_drive::tasks
