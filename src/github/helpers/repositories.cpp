#include "github/helpers/repositories.hpp"

#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"
#include "github/helpers/private_cache.hpp"
#include "host/cache/cache_service.hpp"
#include "record/typed_record.hpp"

namespace vesk::github {
namespace {

template <class E>
json::Value optional_enum(const std::optional<E>& value) {
  return value ? record::to_json(*value) : json::Value(nullptr);
}

std::string repository_path(const std::string& owner, const std::string& repo, const char* tail) {
  return "repos/" + path_segment(owner) + "/" + path_segment(repo) + tail;
}

// One page of `request` with "per_page" and "page" set, each entry made into
// a record, then the page meta (so a bad entry fails before a second request).
template <class T, class Make>
std::pair<std::vector<T>, GithubPageMeta> list_page(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                    RestRequest request, std::optional<std::int64_t> per_page_in,
                                                    std::optional<std::int64_t> page_in, Make make) {
  const std::int64_t per_page = get_sanitized_per_page(per_page_in);
  const std::int64_t page = get_sanitized_page(page_in);
  request.params.emplace_back("per_page", per_page);
  request.params.emplace_back("page", page);
  const GithubAPIResponse answer = send_request_to_github(http, credential, request);
  std::vector<T> items;
  if (answer.data.is_array()) {
    for (const auto& entry : answer.data.get_array()) items.push_back(make(entry));
  }
  const auto count = static_cast<std::int64_t>(items.size());
  GithubPageMeta meta = create_github_pagination_meta(http, credential, answer.pages, per_page, page, count, request);
  return {std::move(items), std::move(meta)};
}

}  // namespace

std::pair<std::vector<Commit>, GithubPageMeta> get_repository_commits(http::Client& http,
                                                                      const credentials::AuthenticationScheme& credential,
                                                                      const std::string& owner,
                                                                      const std::string& repo,
                                                                      const CommitListQuery& query) {
  RestRequest request{.path = repository_path(owner, repo, "/commits"),
                      .params = {{"sha", optional_text(query.sha)},
                                 {"path", optional_text(query.path)},
                                 {"author", optional_text(query.author)},
                                 {"committer", optional_text(query.committer)},
                                 {"since", optional_text(query.since)},
                                 {"until", optional_text(query.until)}}};
  return list_page<Commit>(http, credential, std::move(request), query.per_page, query.page,
                           [](const json::Value& entry) { return Commit::from_dict(entry); });
}

std::pair<std::vector<Collaborator>, GithubPageMeta> get_repository_collaborators(
    http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
    const std::string& repo, const CollaboratorListQuery& query) {
  RestRequest request{.path = repository_path(owner, repo, "/collaborators"),
                      .params = {{"affiliation", optional_enum(query.affiliation)},
                                 {"permission", optional_enum(query.permission)}}};
  return list_page<Collaborator>(http, credential, std::move(request), query.per_page, query.page,
                                 [](const json::Value& entry) { return Collaborator::from_dict(entry); });
}

std::pair<std::vector<Release>, GithubPageMeta> get_repository_releases(http::Client& http,
                                                                        const credentials::AuthenticationScheme& credential,
                                                                        const std::string& owner,
                                                                        const std::string& repo,
                                                                        std::optional<std::int64_t> per_page,
                                                                        std::optional<std::int64_t> page) {
  RestRequest request{.path = repository_path(owner, repo, "/releases")};
  return list_page<Release>(http, credential, std::move(request), per_page, page,
                            [](const json::Value& entry) { return Release::from_dict(entry); });
}

json::Value get_repository_languages(http::Client& http, const credentials::AuthenticationScheme& credential,
                                     const std::string& owner, const std::string& repo) {
  return send_request_to_github(http, credential, {.path = repository_path(owner, repo, "/languages")}).data;
}

std::vector<std::string> get_organization_members(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                  host::CacheService& cache, const std::string& organization) {
  const std::string key =
      host::CacheService::build_key({"github", "organization", "members", organization, token_digest(credential)});
  // A failing or garbled cache entry is a miss: the members are asked again.
  if (const auto cached = get_cached_data(cache, key, "organization members"); cached && cached->is_array()) {
    std::vector<std::string> logins;
    for (const auto& login : cached->get_array()) {
      if (login.is_string()) logins.emplace_back(login.get_string());
    }
    return logins;
  }
  std::vector<std::string> logins;
  const RestRequest request{.path = "orgs/" + path_segment(organization) + "/members"};
  follow_pages(http, credential, request, 100, [&](const GithubAPIResponse& answer) {
    if (!answer.data.is_array()) return std::size_t{0};
    for (const auto& member : answer.data.get_array()) {
      const auto* login = member.is_object() ? member.get_object().if_contains("login") : nullptr;
      if (login != nullptr && login->is_string()) logins.emplace_back(login->get_string());
    }
    return answer.data.get_array().size();
  });
  set_cached_data(cache, key, json::Array(logins.begin(), logins.end()), MEMBERS_CACHE_TTL);
  return logins;
}

}  // namespace vesk::github
