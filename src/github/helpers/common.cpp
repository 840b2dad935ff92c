#include "github/helpers/common.hpp"

#include "github/constants.hpp"
#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "github/settings.hpp"
#include "github/utils/json_value.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/work_limits.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace vesk::github {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

std::string key_text(const json::Value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::dump(v);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// The kind of a JSON value in the words the log uses elsewhere for it.
const char* type_name(const json::Value& v) {
  if (v.is_bool()) return "bool";
  if (v.is_int64() || v.is_uint64()) return "int";
  if (v.is_double()) return "float";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  return "str";
}

bool organisation_wide(const std::vector<std::string>& resolved) {
  return resolved.size() == 1 && resolved.front() == std::string(DEFAULT_OWNER) + "/*";
}

}  // namespace

const record::EnumSpec<Direction>& describe_enum(Direction) {
  static const record::EnumSpec<Direction> spec("Direction", {{Direction::ASC, "asc"}, {Direction::DESC, "desc"}},
                                                "Direction for ordering results in REST API.");
  return spec;
}

const record::EnumSpec<IssueCommentOrderField>& describe_enum(IssueCommentOrderField) {
  static const record::EnumSpec<IssueCommentOrderField> spec(
      "IssueCommentOrderField",
      {{IssueCommentOrderField::CREATED_AT, "created_at"}, {IssueCommentOrderField::UPDATED_AT, "updated_at"}},
      "Issue comment order field model.");
  return spec;
}

json::Object count_items(const std::vector<json::Object>& items, std::string_view key) {
  struct Entry {
    std::string value;
    std::int64_t total = 0;
    std::set<std::string> repositories;
  };
  std::vector<Entry> entries;
  auto entry_for = [&](const std::string& value) -> Entry& {
    for (auto& e : entries) {
      if (e.value == value) return e;
    }
    entries.push_back({value, 0, {}});
    return entries.back();
  };
  for (const auto& item : items) {
    const json::Value* value = item.if_contains(key);
    if (!is_set(value)) continue;
    const json::Value* repository = item.if_contains("repository");
    auto count = [&](const json::Value& counted) {
      Entry& e = entry_for(key_text(counted));
      ++e.total;
      if (repository != nullptr) e.repositories.insert(key_text(*repository));
    };
    if (value->is_array()) {
      for (const auto& element : value->get_array()) count(element);
    } else {
      count(*value);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.total > b.total; });
  json::Object out;
  for (const auto& e : entries) {
    json::Array repositories;
    for (const auto& r : e.repositories) repositories.emplace_back(r);
    json::Object counted;
    counted["total_items"] = e.total;
    counted["repositories"] = std::move(repositories);
    out[e.value] = std::move(counted);
  }
  return out;
}

std::vector<std::string> resolve_repositories(const std::optional<std::vector<std::string>>& repositories) {
  if (!repositories) {
    log()->info("No specific repositories provided, will use all repositories in {} organization", DEFAULT_OWNER);
    return {std::string(DEFAULT_OWNER) + "/*"};
  }
  host::runtime::check_cap("repositories", repositories->size(), request_caps().max_repositories,
                         "VESK_MAX_REPOSITORIES_PER_REQUEST");
  std::vector<std::string> resolved;
  for (const auto& name : *repositories) {
    if (name.find('/') != std::string::npos) {
      resolved.push_back(name);
    } else {
      resolved.push_back(std::string(DEFAULT_OWNER) + "/" + name);
      log()->debug("Resolved repository {} to {}", name, resolved.back());
    }
  }
  if (resolved.empty()) {
    log()->warn("No repositories were successfully resolved");
  } else {
    log()->info("Successfully resolved repositories: {}", joined(resolved));
  }
  return resolved;
}

std::vector<json::Object> get_owner_repositories(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                 const std::string& owner) {
  // An organisation's listing includes its private repositories the caller may
  // see; a personal account has no organisation listing (404), so its own
  // listing is read instead.
  std::vector<json::Object> out;
  bool answered = false;
  const auto take = [&](const GithubAPIResponse& answer) {
    answered = true;
    if (!answer.data.is_array()) return std::size_t{0};
    for (const auto& repo : answer.data.get_array()) {
      if (repo.is_object()) out.push_back(repo.get_object());
    }
    return answer.data.get_array().size();
  };
  try {
    try {
      follow_pages(http, credential, {.path = "orgs/" + path_segment(owner) + "/repos"}, MAXIMUM_ITEM_PER_PAGE, take);
    } catch (const GithubApiError& e) {
      if (answered || e.github_status() != 404) throw;
      follow_pages(http, credential, {.path = "users/" + path_segment(owner) + "/repos"}, MAXIMUM_ITEM_PER_PAGE, take);
    }
  } catch (const GithubApiError& e) {
    log()->error("Error fetching repositories from {} organization: {}", owner, e.what());
    throw;
  }
  log()->info("Found {} repositories in {} organization", out.size(), owner);
  return out;
}

std::vector<json::Object> get_repository_objects(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                 const std::optional<std::vector<std::string>>& repository_names) {
  const auto resolved = resolve_repositories(repository_names);
  if (organisation_wide(resolved)) return get_owner_repositories(http, credential, std::string(DEFAULT_OWNER));
  std::vector<json::Object> out;
  for (const auto& name : resolved) {
    const auto slash = name.find('/');
    const std::string owner = name.substr(0, slash);
    const std::string repository = name.substr(slash + 1);
    try {
      // One lookup serves organisations and personal accounts alike.
      auto answer = send_request_to_github(
          http, credential, {.path = "repos/" + path_segment(owner) + "/" + path_segment(repository)});
      if (!answer.data.is_object()) {
        throw GithubRequestError("GitHub answered no repository object for " + name, 502);
      }
      out.push_back(std::move(answer.data.get_object()));
      log()->debug("Successfully fetched repository {}", name);
    } catch (const host::VeskException& e) {
      log()->warn("Could not find repository {}: {}", name, e.what());
      throw host::VeskException("Could not fetch repository " + name + ": " + e.what(), e.status_code());
    }
  }
  return out;
}

std::optional<DateTime> convert_to_datetime(const std::optional<std::string>& date_str) {
  if (!date_str || date_str->empty()) return std::nullopt;
  try {
    return parse_timestamp(*date_str);
  } catch (const std::invalid_argument&) {
    throw host::BadRequestException("'" + *date_str + "' is not an ISO 8601 date or date-time");
  }
}

std::optional<DateTime> parse_date(const json::Value& date_value, std::optional<DateTime> default_value) {
  if (date_value.is_null()) return default_value;
  if (!date_value.is_string()) {
    log()->warn("Unexpected date value type: {}", type_name(date_value));
    return default_value;
  }
  std::string text(date_value.get_string());
  const bool has_t = text.find('T') != std::string::npos;
  const bool has_blank_and_colon = text.find(' ') != std::string::npos && text.find(':') != std::string::npos;
  std::string candidate = text;
  if (!has_t && !has_blank_and_colon) candidate += "T00:00:00";
  try {
    return parse_timestamp(candidate);
  } catch (const std::invalid_argument&) {
    log()->warn("Unexpected date value: {}", text);
    return default_value;
  }
}

std::int64_t get_sanitized_per_page(std::optional<std::int64_t> per_page) {
  if (!per_page || *per_page == 0) return DEFAULT_ITEM_PER_PAGE;
  return std::min(MAXIMUM_ITEM_PER_PAGE, std::max(MINIMUM_ITEM_PER_PAGE, *per_page));
}

std::int64_t get_sanitized_page(std::optional<std::int64_t> page) {
  if (!page || *page == 0) return DEFAULT_PAGE;
  return std::max(DEFAULT_PAGE, *page);
}

}  // namespace vesk::github
