#include "fakes/fake_github_listings.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::fakes {
namespace {

Reply github_error(int status, const std::string& message) {
  return Reply::json(json::Object{{"message", message}, {"documentation_url", "https://docs.github.com/rest"}}, status);
}

std::string text(const json::Value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

std::string login_of(const json::Object& item, std::string_view key) {
  const auto* value = item.if_contains(key);
  if (value == nullptr || !value->is_object()) return {};
  const auto* login = value->get_object().if_contains("login");
  return login ? text(*login) : std::string();
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool matches(const json::Object& item, const RecordedRequest& r) {
  const std::string state = r.query_param("state").value_or("open");
  if (state != "all" && text(item.at("state")) != state) return false;
  if (const auto since = r.query_param("since"); since && text(item.at("updated_at")) < *since) return false;
  if (const auto creator = r.query_param("creator"); creator && login_of(item, "user") != *creator) return false;
  if (const auto assignee = r.query_param("assignee"); assignee && login_of(item, "assignee") != *assignee) return false;
  if (const auto milestone = r.query_param("milestone")) {
    const auto* m = item.if_contains("milestone");
    if (m == nullptr || !m->is_object() || json::dump(m->get_object().at("number")) != *milestone) return false;
  }
  if (const auto labels = r.query_param("labels")) {
    std::set<std::string> have;
    if (const auto* list = item.if_contains("labels"); list && list->is_array()) {
      for (const auto& label : list->get_array()) have.insert(text(label.at("name")));
    }
    for (const auto& wanted : split(*labels)) {
      if (!have.contains(wanted)) return false;
    }
  }
  return true;
}

// Where GitHub lists a repository's issues or pull requests.
constexpr std::string_view kListingPath = "/repos/([^/]+)/([^/]+)/(issues|pulls)";

// The "owner/name" whose listing `r` asks for, or nothing.
std::string listing_of(const RecordedRequest& r) {
  static const std::regex listing{std::string(kListingPath)};
  std::smatch parts;
  if (r.method != "GET" || !std::regex_match(r.path, parts, listing)) return {};
  return parts[1].str() + "/" + parts[2].str();
}

}  // namespace

struct FakeGithubListings::State {
  mutable std::mutex mutex;
  std::map<std::string, json::Array> issues;
  std::map<std::string, json::Array> pulls;
  std::chrono::milliseconds delay{0};
};

FakeGithubListings::FakeGithubListings(FakeGithub& github)
    : state_(std::make_shared<State>()), server_(&github.server()) {
  auto state = state_;
  server_->on_regex("GET", kListingPath, [state](const RecordedRequest& r) {
    if (!r.header("Authorization").starts_with("Bearer ")) {
      return github_error(401, "Requires authentication");
    }
    const std::string repository = r.matches[1] + "/" + r.matches[2];
    json::Array items;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(state->mutex);
      auto& table = r.matches[3] == "issues" ? state->issues : state->pulls;
      const auto found = table.find(repository);
      if (found == table.end()) return github_error(404, "Not Found");
      items = found->second;
      delay = state->delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const long per_page = std::stol(r.query_param("per_page").value_or("30"));
    const long page = std::stol(r.query_param("page").value_or("1"));
    if (per_page < 1 || per_page > 100) return github_error(422, "per_page must be between 1 and 100");
    std::vector<json::Object> kept;
    for (const auto& item : items) {
      if (matches(item.as_object(), r)) kept.push_back(item.as_object());
    }
    const std::string field = r.query_param("sort").value_or("created") == "updated" ? "updated_at" : "created_at";
    const bool desc = r.query_param("direction").value_or("desc") == "desc";
    std::stable_sort(kept.begin(), kept.end(), [&](const json::Object& a, const json::Object& b) {
      return desc ? text(a.at(field)) > text(b.at(field)) : text(a.at(field)) < text(b.at(field));
    });
    json::Array body;
    const std::size_t start = static_cast<std::size_t>((page - 1) * per_page);
    for (std::size_t i = start; i < kept.size() && i < start + static_cast<std::size_t>(per_page); ++i) {
      body.push_back(kept[i]);
    }
    Reply reply = Reply::json(body);
    if (start + static_cast<std::size_t>(per_page) < kept.size()) {
      std::string next = "https://api.github.com" + r.path + "?";
      for (const auto& [name, value] : r.query) {
        if (name != "page") next += name + "=" + percent_encode(value) + "&";
      }
      next += "page=" + std::to_string(page + 1);
      reply.with_header("Link", "<" + next + ">; rel=\"next\"");
    }
    return reply;
  });
}

FakeGithubListings::~FakeGithubListings() = default;

void FakeGithubListings::seed_issues(const std::string& repository, json::Array items) {
  std::lock_guard lock(state_->mutex);
  state_->issues[repository] = std::move(items);
}

void FakeGithubListings::seed_pulls(const std::string& repository, json::Array items) {
  std::lock_guard lock(state_->mutex);
  state_->pulls[repository] = std::move(items);
}

void FakeGithubListings::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

void FakeGithubListings::hold(const std::string& repository) {
  server_->hold([repository](const RecordedRequest& r) { return listing_of(r) == repository; });
}

std::size_t FakeGithubListings::requests_for(const std::string& repository) const {
  const auto seen = server_->requests();
  return static_cast<std::size_t>(
      std::count_if(seen.begin(), seen.end(), [&](const RecordedRequest& r) { return listing_of(r) == repository; }));
}

bool FakeGithubListings::wait_for_requests_for(const std::string& repository, std::size_t count,
                                               std::chrono::milliseconds timeout) const {
  return server_->wait_for_requests([repository](const RecordedRequest& r) { return listing_of(r) == repository; },
                                    count, timeout);
}

}  // namespace vesk::fakes
