#pragma once
// Reads of one repository (commits, collaborators, releases, languages) and the
// member logins of an organisation.

#include "github/responses/commit.hpp"
#include "github/responses/release.hpp"
#include "github/responses/user.hpp"
#include "github/helpers/pagination.hpp"
#include "github/requests/collaborators.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}

namespace vesk::github {

// Lifetime of a cached member list.
inline constexpr std::chrono::seconds MEMBERS_CACHE_TTL{86400};

// Filters sent as GitHub's query parameters of the same names (dates as the
// text the caller sent); absent ones are left out.
struct CommitListQuery {
  std::optional<std::string> sha;
  std::optional<std::string> path;
  std::optional<std::string> author;
  std::optional<std::string> committer;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::int64_t> per_page;  // clamped to 1..100, default 30
  std::optional<std::int64_t> page;      // at least 1, default 1
};

struct CollaboratorListQuery {
  std::optional<requests::GithubCollaboratorAffiliation> affiliation;
  std::optional<requests::GithubCollaboratorPermission> permission;
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
};

// One page each, with GitHub's page meta. An entry that cannot be read fails
// the whole page.
[[nodiscard]] std::pair<std::vector<Commit>, GithubPageMeta> get_repository_commits(
    http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
    const std::string& repo, const CommitListQuery& query = {});
[[nodiscard]] std::pair<std::vector<Collaborator>, GithubPageMeta> get_repository_collaborators(
    http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
    const std::string& repo, const CollaboratorListQuery& query = {});
[[nodiscard]] std::pair<std::vector<Release>, GithubPageMeta> get_repository_releases(
    http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
    const std::string& repo, std::optional<std::int64_t> per_page = std::nullopt,
    std::optional<std::int64_t> page = std::nullopt);

// GitHub's language map of the repository, unchanged.
[[nodiscard]] json::Value get_repository_languages(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                   const std::string& owner, const std::string& repo);

// The logins of every member of `organization`, in GitHub's order. Kept for a
// day per organisation and caller (membership lists can be private, so what
// one token may see is never answered to another). A failed listing writes
// nothing and reaches the caller.
[[nodiscard]] std::vector<std::string> get_organization_members(http::Client& http,
                                                                const credentials::AuthenticationScheme& credential,
                                                                host::CacheService& cache,
                                                                const std::string& organization);

}  // namespace vesk::github
