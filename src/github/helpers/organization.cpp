#include "github/helpers/organization.hpp"

#include "github/services/errors.hpp"
#include "github/services/graphql/client.hpp"
#include "host/cache/cache_service.hpp"

namespace vesk::github {
namespace {

constexpr std::string_view kOrganizationIdQuery = R"(
    query OrganizationId($login: String!) {
        organization(login: $login) {
            id
        }
    }
)";

}  // namespace

std::string get_organization_node_id_from_name(http::Client& http, const credentials::AuthenticationScheme& credential,
                                               host::CacheService& cache, const std::string& organization_name) {
  const std::string key = host::CacheService::build_key({"github", "organization", "id", organization_name});
  if (auto cached = cache.get(key); cached && !cached->empty()) return *cached;

  json::Object variables;
  variables["login"] = organization_name;
  const json::Object data = query_github_gql(http, credential, kOrganizationIdQuery, variables,
                                             http::Headers{{"X-Github-Next-Global-ID", "1"}});
  const json::Value* organization = data.if_contains("organization");
  const json::Value* id = organization && organization->is_object() ? organization->get_object().if_contains("id")
                                                                    : nullptr;
  if (id == nullptr || !id->is_string() || id->get_string().empty()) {
    throw GithubRequestError("GitHub answered no id for organization " + organization_name, 502);
  }
  std::string node_id(id->get_string());
  cache.set(key, node_id);
  return node_id;
}

}  // namespace vesk::github
