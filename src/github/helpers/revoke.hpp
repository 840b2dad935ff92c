#pragma once
// Deleting the OAuth App's grant of a user at GitHub, so a removed integration
// leaves no live authorisation behind.

#include <string>

namespace vesk::http {
class Client;
}
namespace vesk::host {
class ConfigService;
}

namespace vesk::github {

// DELETE /applications/{GITHUB_CLIENT_ID}/grant with the app's Basic
// credential and {"access_token": token}, within DEFAULT_TIMEOUT. Throws
// GithubApiError carrying GitHub's status for 400-599 (404: the grant is
// already gone), GithubRequestError for a time-out or transport failure.
void revoke_github_access_token(http::Client& http, const host::ConfigService& config, const std::string& token);

}  // namespace vesk::github
