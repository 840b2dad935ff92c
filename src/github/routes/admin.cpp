#include "github/routes/admin.hpp"

#include "github/constants.hpp"
#include "github/services/errors.hpp"
#include "github/helpers/revoke.hpp"
#include "handler/decorators.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_service.hpp"

namespace vesk::github::routes {
namespace {

constexpr const char* kRevokeIntegrationsDoc =
    "Revoke all Github integrations (admin only).\n\n"
    "        Args:\n"
    "            http_headers: The HTTP headers object.\n"
    "        ";

// Revokes each grant in the store's order and deletes the records of the
// grants that are gone (revoked now, or already gone: 404). A grant GitHub
// refused or could not be asked about keeps its record, so the token is never
// forgotten while still live; each such grant is reported. The records of the
// grants revoked are deleted whatever became of the requester (hung up, out of
// time, a later grant's failure): a record of a dead grant helps nobody, and
// left behind it would be revoked again, and reported, by every later run.
// A record whose token this server's key does not open cannot be revoked from
// here: it is kept and reported too, and the others are revoked all the same.
json::Object revoke_all(const RouteDeps& deps) {
  const auto& store = *deps.settings.store;
  const auto listing = store.list_integrations_by_connector(std::string(INTEGRATION_NAME));
  const auto& integrations = listing.readable;
  if (integrations.empty() && listing.unreadable.empty()) return {{"result", "no integrations found"}};

  const auto log = host::logger("vesk.github.routes.admin");
  std::vector<std::string> revoked_ids;
  const auto forget_revoked = [&] {
    if (revoked_ids.empty()) return;
    host::runtime::run_detached("removing integrations revoked at GitHub",
                                [&] { store.delete_integrations(revoked_ids); });
  };
  json::Array failed;
  for (const auto& unreadable : listing.unreadable) {
    const std::string error = host::store::CredentialUnreadable(unreadable).message();
    log->info("Failed to revoke integration for {}: {}", unreadable.user_id, error);
    failed.push_back(json::Object{{"id", unreadable.id},
                                  {"user_id", unreadable.user_id},
                                  {"user_identifier", unreadable.user_identifier},
                                  {"error", error}});
  }
  try {
    for (const auto& integration : integrations) {
      std::string error;
      try {
        revoke_github_access_token(*deps.http, *deps.settings.config, integration.auth_string.value_or(""));
      } catch (const GithubApiError& refused) {
        if (refused.github_status() != STATUS_CODE_NOT_FOUND) error = refused.what();
      } catch (const GithubRequestError& unreachable) {
        error = unreachable.what();
      }
      if (error.empty()) {
        revoked_ids.push_back(integration.id);
        continue;
      }
      log->info("Failed to revoke integration for {}: {}", integration.user_id, error);
      failed.push_back(json::Object{{"id", integration.id},
                                    {"user_id", integration.user_id},
                                    {"user_identifier", integration.user_identifier},
                                    {"error", error}});
    }
  } catch (...) {
    // Logged by the step itself; what stopped the loop is what the caller hears.
    try {
      forget_revoked();
    } catch (...) {
    }
    throw;
  }
  forget_revoked();
  if (failed.empty()) return {{"result", "ok"}};
  return {{"result", "incomplete"},
          {"revoked", static_cast<std::int64_t>(revoked_ids.size())},
          {"failed", std::move(failed)}};
}

}  // namespace

void add_admin_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/admin/revoke_integrations")(handler::exclude_from_mcp(handler::make_route(
      "revoke_integrations", kRevokeIntegrationsDoc,
      [deps](const handler::ExposedDefaultHeaders& http_headers) {
        if (!deps.caller(http_headers).is_master_key()) {
          throw host::UnauthorizedException("you are not allowed to access this endpoint");
        }
        return handler::ApiResponse{revoke_all(deps), nullptr};
      },
      {handler::param(handler::kHttpHeadersParam)})));
}

}  // namespace vesk::github::routes
