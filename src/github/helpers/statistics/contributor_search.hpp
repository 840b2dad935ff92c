#pragma once
// The contributor search: a free-text name (a login, a display name or an
// e-mail address) resolved to one GitHub login, and that user's activity
// over a period summarised in a ContributionStats.
//
// The name is tried as a login first; when GitHub knows no such user, the
// members of the default organisation are compared with it: logins by
// similarity (the best MAX_MATCHES at or above SIMILARITY_LOW_THRESHOLD),
// then the display names of those candidates (the first at or above
// SIMILARITY_HIGH_THRESHOLD wins), else the best login when it reaches
// SIMILARITY_USERNAME_THRESHOLD.

#include "github/helpers/statistics/records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}

namespace vesk::github::statistics {

inline constexpr double SIMILARITY_LOW_THRESHOLD = 0.3;
inline constexpr double SIMILARITY_HIGH_THRESHOLD = 0.9;
inline constexpr double SIMILARITY_USERNAME_THRESHOLD = 0.7;
inline constexpr std::size_t MAX_MATCHES = 10;

struct Candidate {
  std::string login;
  double similarity = 0;
};

// Counts the resolved user's activity in `repositories` ("owner/name" or a
// name of the default organisation; absent: every repository of it).
// Throws NotFoundException (404) "Could not find GitHub user with name,
// username, or email: <name>. Please check the input and try again." when no
// login fits; BadRequestException (400) for a period that is no ISO 8601
// date; GitHub's own errors (its status) for a lookup or count that failed,
// so a failure never reads as a user without activity.
[[nodiscard]] ContributionStats search_contributors(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                                    const std::string& name,
                                                    const std::optional<std::vector<std::string>>& repositories,
                                                    const std::string& since, const std::string& until);

// The login `name` stands for, or none (exposed for tests).
[[nodiscard]] std::optional<std::string> lookup_user(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                                     const std::string& name);

// Adds a member to the candidates: kept in descending similarity, a newcomer
// behind candidates of equal similarity, at most MAX_MATCHES kept (the last
// one dropped). Exposed for tests.
void add_candidate(std::vector<Candidate>& candidates, Candidate candidate);

}  // namespace vesk::github::statistics
