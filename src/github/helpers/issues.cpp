#include "github/helpers/issues.hpp"

#include "github/constants.hpp"
#include "github/services/connect.hpp"
#include "github/helpers/private_cache.hpp"
#include "github/utils/date_bounds.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/page_walk.hpp"
#include "record/typed_record.hpp"

#include <algorithm>
#include <stdexcept>

namespace vesk::github {
namespace {

std::string issue_path(const std::string& owner, const std::string& repo) {
  return "repos/" + path_segment(owner) + "/" + path_segment(repo) + "/issues";
}

// What the comment caches of one issue are invalidated by.
std::string comments_resource(const std::string& owner, const std::string& repo, std::int64_t issue_number) {
  return std::string(GITHUB_ISSUE_COMMENT_CACHE_KEY) + ":" + owner + "/" + repo + "/" + std::to_string(issue_number);
}

json::Array request_all_issue_comments(http::Client& http, const credentials::AuthenticationScheme& credential,
                                       const std::string& owner, const std::string& repo,
                                       std::int64_t issue_number) {
  const std::string path = issue_path(owner, repo) + "/" + std::to_string(issue_number) + "/comments";
  json::Array comments;
  // The comments are filtered, sorted and counted here: a cut listing would
  // give a wrong total and a wrong order, so it is refused at the cap.
  host::runtime::PageWalk walk;
  for (std::int64_t page = 1;; ++page) {
    walk.next_page_or_refuse("listing of the issue's comments");
    const GithubAPIResponse answer = send_request_to_github(
        http, credential, {.path = path, .params = {{"page", page}, {"per_page", MAXIMUM_ITEM_PER_PAGE}}});
    if (!answer.data.is_array() || answer.data.get_array().empty()) return comments;
    for (const auto& comment : answer.data.get_array()) comments.push_back(comment);
    walk.add_items(answer.data.get_array().size());
  }
}

struct Range {
  std::optional<Micros> from;
  std::optional<Micros> to;
};

Range read_range(const char* name_from, const std::optional<std::string>& from, const char* name_to,
                 const std::optional<std::string>& to) {
  const auto read = [](const char* name, const std::optional<std::string>& text, RangeEnd end) {
    if (!text) return std::optional<Micros>{};
    try {
      return range_bound(*text, end);
    } catch (const std::invalid_argument&) {
      throw host::BadRequestException(std::string("Invalid date format for ") + name +
                                      ": Date must be in ISO 8601 format");
    }
  };
  return {read(name_from, from, RangeEnd::kFrom), read(name_to, to, RangeEnd::kTo)};
}

// The comment's time as an instant, none when missing, empty or unreadable
// (such a comment is dropped by the filter).
std::optional<Micros> comment_time(const json::Value& comment, const char* field) {
  const auto* value = comment.is_object() ? comment.get_object().if_contains(field) : nullptr;
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  try {
    return parse_timestamp(value->get_string()).utc();
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

bool in_range(const json::Value& comment, const char* field, const Range& range) {
  const auto time = comment_time(comment, field);
  if (!time) return false;
  if (range.from && *time < *range.from) return false;
  if (range.to && *time > *range.to) return false;
  return true;
}

}  // namespace

Issue create_issue(http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
                   const std::string& repo, const NewIssue& issue) {
  json::Object body;
  body["title"] = issue.title;
  if (issue.body) body["body"] = *issue.body;
  if (issue.assignees) body["assignees"] = record::to_json(*issue.assignees);
  if (issue.labels) body["labels"] = record::to_json(*issue.labels);
  if (issue.milestone) body["milestone"] = *issue.milestone;
  const GithubAPIResponse answer =
      send_request_to_github(http, credential, {.method = "POST", .path = issue_path(owner, repo), .body = body});
  auto created = Issue::from_dict(answer.data);
  if (!created) throw host::VeskException("GitHub answered the new issue without its data", 502);
  return std::move(*created);
}

GithubAPIResponse get_issue(http::Client& http, const credentials::AuthenticationScheme& credential,
                            const std::string& owner, const std::string& repo, std::int64_t issue_number) {
  return send_request_to_github(http, credential,
                                {.path = issue_path(owner, repo) + "/" + std::to_string(issue_number)});
}

std::pair<std::vector<Issue>, GithubPageMeta> get_issues(http::Client& http,
                                                         const credentials::AuthenticationScheme& credential,
                                                         const std::string& owner, const std::string& repo,
                                                         const IssueListQuery& query) {
  const std::int64_t per_page = get_sanitized_per_page(query.per_page);
  const std::int64_t page = get_sanitized_page(query.page);
  const RestRequest request{
      .path = issue_path(owner, repo),
      .params = {{"milestone", optional_text(query.milestone)},
                 {"state", query.state ? record::to_json(*query.state) : json::Value(nullptr)},
                 {"assignee", optional_text(query.assignee)},
                 {"creator", optional_text(query.creator)},
                 {"mentioned", optional_text(query.mentioned)},
                 {"labels", optional_text(query.labels)},
                 {"sort", optional_text(query.sort)},
                 {"direction", optional_text(query.direction)},
                 {"since", optional_text(query.since)},
                 {"per_page", per_page},
                 {"page", page}}};
  const GithubAPIResponse answer = send_request_to_github(http, credential, request);
  std::vector<Issue> issues;
  if (answer.data.is_array()) {
    for (const auto& item : answer.data.get_array()) {
      if (auto issue = Issue::from_dict(item)) issues.push_back(std::move(*issue));
    }
  }
  const auto count = answer.data.is_array() ? static_cast<std::int64_t>(answer.data.get_array().size()) : 0;
  GithubPageMeta meta = create_github_pagination_meta(http, credential, answer.pages, per_page, page, count, request);
  return {std::move(issues), std::move(meta)};
}

std::string comment_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += body[i];
    }
  }
  return out;
}

json::Value add_issue_comment(http::Client& http, const credentials::AuthenticationScheme& credential,
                              const std::string& owner, const std::string& repo, std::int64_t issue_number,
                              const std::string& body, host::CacheService* cache) {
  GithubAPIResponse answer = send_request_to_github(
      http, credential,
      {.method = "POST",
       .path = issue_path(owner, repo) + "/" + std::to_string(issue_number) + "/comments",
       .body = json::Object{{"body", comment_text(body)}},
       .accept = "application/vnd.github.full+json"});
  if (cache != nullptr) {
    invalidate_generation(*cache, comments_resource(owner, repo, issue_number), GITHUB_ISSUE_COMMENT_CACHE_TTL);
  }
  return std::move(answer.data);
}

std::pair<json::Array, json::Object> get_issue_comments(http::Client& http,
                                                        const credentials::AuthenticationScheme& credential,
                                                        host::CacheService& cache, const std::string& owner,
                                                        const std::string& repo, std::int64_t issue_number,
                                                        const IssueCommentsQuery& query) {
  const std::int64_t per_page = get_sanitized_per_page(query.per_page);
  const std::int64_t page = get_sanitized_page(query.page);
  const IssueCommentOrderField order_by = query.order_by.value_or(IssueCommentOrderField::CREATED_AT);
  const Direction direction = query.direction.value_or(Direction::DESC);
  // Bounds are read before anything is fetched: a bad one costs no request.
  const Range created = read_range("created_at_from", query.created_at_from, "created_at_to", query.created_at_to);
  const Range updated = read_range("updated_at_from", query.updated_at_from, "updated_at_to", query.updated_at_to);

  const std::string resource = comments_resource(owner, repo, issue_number);
  const std::string key =
      host::CacheService::build_key({GITHUB_ISSUE_COMMENT_CACHE_KEY, owner + "/" + repo + "/" + std::to_string(issue_number),
                                     token_digest(credential), cache_generation(cache, resource)});
  // The cache only saves requests: a failing or garbled entry is a miss, as
  // the generation read above treats it.
  json::Array comments;
  if (!query.force_new) {
    if (auto value = get_cached_data(cache, key, "issue comments"); value && value->is_array()) {
      comments = std::move(value->as_array());
      if (!comments.empty()) host::logger("github")->debug("Retrieved {} items from cache", comments.size());
    }
  }
  if (comments.empty()) {
    comments = request_all_issue_comments(http, credential, owner, repo, issue_number);
    set_cached_data(cache, key, comments, GITHUB_ISSUE_COMMENT_CACHE_TTL);
  }

  std::vector<const json::Value*> kept;
  for (const auto& comment : comments) {
    if (in_range(comment, "created_at", created) && in_range(comment, "updated_at", updated)) kept.push_back(&comment);
  }
  const char* field = order_by == IssueCommentOrderField::UPDATED_AT ? "updated_at" : "created_at";
  const auto sort_key = [field](const json::Value* comment) {
    const auto* value = comment->get_object().if_contains(field);
    return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
  };
  if (direction == Direction::DESC) {
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const json::Value* a, const json::Value* b) { return sort_key(a) > sort_key(b); });
  } else {
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const json::Value* a, const json::Value* b) { return sort_key(a) < sort_key(b); });
  }

  const auto total = static_cast<std::int64_t>(kept.size());
  json::Array page_items;
  const auto [first, end] = local_page_range(page, per_page, total);
  for (std::int64_t i = first; i < end; ++i) page_items.push_back(*kept[static_cast<std::size_t>(i)]);
  return {std::move(page_items), local_page_meta(page, per_page, total)};
}

}  // namespace vesk::github
