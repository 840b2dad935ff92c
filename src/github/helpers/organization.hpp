#pragma once
// An organisation's GraphQL node id, asked of GitHub once and then kept in the
// host cache without expiry (node ids never change).

#include <string>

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

// The login travels as a GraphQL variable. Throws GraphQLError (400) when
// GitHub reports the login unknown, GithubRequestError when the answer holds
// no id; nothing is cached then.
[[nodiscard]] std::string get_organization_node_id_from_name(http::Client& http,
                                                             const credentials::AuthenticationScheme& credential,
                                                             host::CacheService& cache,
                                                             const std::string& organization_name);

}  // namespace vesk::github
