#include "github/plugin.hpp"

#include "credentials/bearer.hpp"
#include "credentials/scopes.hpp"
#include "common/callback.hpp"
#include "common/helper/integration_record.hpp"
#include "common/oauth/token_request.hpp"
#include "common/oauth_state.hpp"
#include "github/constants.hpp"
#include "github/services/errors.hpp"
#include "github/helpers/revoke.hpp"
#include "github/helpers/worker_availability.hpp"
#include "github/routes/admin.hpp"
#include "github/routes/issues.hpp"
#include "github/routes/metrics.hpp"
#include "github/routes/projects.hpp"
#include "github/routes/pull_requests.hpp"
#include "github/routes/repositories.hpp"
#include "github/tasks/tasks.hpp"
#include "handler/plugin.hpp"
#include "handler/router.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "json/members.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

#include <stdexcept>

namespace vesk::github {

GithubApiPlugin::GithubApiPlugin(const server::PluginContext& context)
    : common::ThirdPartyIntegrationPlugin({std::string(INTEGRATION_NAME), "0.1.0", "Github API plugin", "//github.png"},
                                          context.router, context.integration_services(),
                                          common::helper::IntegrationHelper::DEFAULT_TOKEN_LENGTH,
                                          GITHUB_STATE_CACHE_TTL),
      settings_(GithubSettings::from_config(context.services.config())),
      config_(context.services.config()),
      http_(context.services.shared_http_client()),
      auth_scheme_(std::make_shared<common::DefaultCredential<const credentials::AuthenticationScheme>>(
          std::make_shared<credentials::BearerTokenAuthentication>(settings_.api_key))) {
  set_request_caps(settings_.caps);
  auto webhooks = std::make_shared<const common::callback::WebhookSender>(
      *http_, *context.services.shared_executor(), common::callback::WebhookOptions::from_config(config_));
  const GithubTaskDeps tasks{http_, context.services.shared_executor(), std::move(webhooks)};
  // Registered while the plugin is built, so workers know every task the
  // servers may queue.
  register_github_tasks(context.services.task_queue().registry(), tasks);
  SearchServices search{tasks, context.services.shared_cache(),
                        std::make_shared<WorkerAvailability>(context.services.shared_task_queue())};
  const RouteDeps deps{context.callers(), github_auth_scheme(auth_scheme_, context.services.integrations()), http_,
                       GithubRouteSettings{&context.services.cache(), &context.services.integrations(), &config_,
                                           context.services.shared_executor().get(), std::move(search)}};
  // The groups in a fixed order, behind the integration routes; each route
  // keeps its own copy of `deps`.
  routes::add_issue_routes(*router(), deps);
  routes::add_repository_routes(*router(), deps);
  routes::add_pull_request_routes(*router(), deps);
  routes::add_metrics_routes(*router(), deps);
  routes::add_project_routes(*router(), deps);
  routes::add_admin_routes(*router(), deps);
}

void GithubApiPlugin::with_authentication_scheme(std::shared_ptr<const credentials::AuthenticationScheme> scheme) {
  auth_scheme_->set(std::move(scheme));
}

std::string GithubApiPlugin::get_redirect_uri() const {
  return handler::authorize_redirect_uri(settings_.api_url, name());
}

std::optional<std::string> GithubApiPlugin::initialize_authorization(const std::string& callback_url,
                                                                     const common::Caller& caller) {
  const auto oauth_state = common::OAuthState::of(caller);
  const std::string state = integration_helper()->create_state_hash(oauth_state.args(), callback_url);
  std::string scopes;
  for (const auto scope : auth_scopes) scopes += (scopes.empty() ? "" : " ") + std::string(scope);
  return std::string(BASE_GITHUB_URL) + "/login/oauth/authorize?" +
         http::form_encode({{"client_id", settings_.client_id},
                            {"redirect_uri", get_redirect_uri()},
                            {"scope", scopes},
                            {"state", state}});
}

json::Value GithubApiPlugin::initialize_custom_configuration(const json::Object&, const common::Caller&) {
  throw host::VeskException("Custom configuration not supported by this plugin", 501);
}

std::string GithubApiPlugin::success_authorize_callback(const json::Object& arguments) {
  const auto oauth_state = common::OAuthState::from_callback(arguments);
  const json::Object token = get_github_access_token(json::text_member(arguments, "code"));
  const auto* scope = token.if_contains("scope");
  if (scope == nullptr || !scope->is_string()) throw std::invalid_argument("GitHub granted a token without its scopes");
  const std::string access_token = json::text_member(token, "access_token");
  const std::string login = get_github_user_identifier(access_token);

  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = oauth_state.client_id;
  record.user_id = oauth_state.user_id;
  record.connector = name();
  record.user_identifier = login;
  record.auth_string = access_token;
  // GitHub lists the granted scopes separated by ",", items kept as written.
  record.auth_scopes = credentials::split_at_every(std::string_view(scope->as_string()), ',');
  (void)store()->create_integration(record);
  return login;
}

json::Object GithubApiPlugin::get_github_access_token(const std::string& code) const {
  const http::Request request = common::oauth::client_secret_post_request(
      std::string(BASE_GITHUB_URL) + "/login/oauth/access_token", {{"code", code}, {"redirect_uri", get_redirect_uri()}},
      settings_.client_id, settings_.client_secret, DEFAULT_TIMEOUT);
  return common::oauth::exchange_token(*http_, request, "GitHub");
}

std::string GithubApiPlugin::get_github_user_identifier(const std::string& token) const {
  http::Request request;
  request.url = std::string(BASE_API_GITHUB_URL) + "/user";
  request.headers.set("Accept", std::string(DEFAULT_ACCEPT));
  request.headers.set("Authorization", "Bearer " + token);
  request.headers.set("X-GitHub-Api-Version", std::string(CURRENT_API_VERSION));
  request.connect_timeout = DEFAULT_TIMEOUT;
  request.timeout = DEFAULT_TIMEOUT;
  http::Response response;
  try {
    response = http_->perform(request);
  } catch (const http::TimeoutError&) {
    throw GithubRequestError("GitHub did not answer the user lookup in time", 504);
  } catch (const std::runtime_error&) {
    throw GithubRequestError("GitHub could not be reached for the user lookup", 502);
  }
  if (!response.ok()) throw GithubApiError::from_response(request.url, std::move(response));
  json::Value user;
  try {
    user = response.json();
  } catch (const json::ParseError&) {
  }
  const std::string login = user.is_object() ? json::text_member(user.as_object(), "login") : "";
  if (login.empty()) throw GithubRequestError("GitHub answered the user lookup without a login", 502);
  return login;
}

std::optional<std::string> GithubApiPlugin::revoke_before_removal(const host::store::ThirdPartyIntegrationAuth& record) {
  try {
    revoke_github_access_token(*http_, config_, record.auth_string.value_or(""));
  } catch (const GithubApiError& refused) {
    if (refused.github_status() != STATUS_CODE_NOT_FOUND) throw;
  }
  return std::nullopt;
}

json::Value GithubApiPlugin::show_integration(const host::store::ThirdPartyIntegrationAuth& record) {
  return common::helper::integration_record_json(record, record.auth_string);
}

void add_github_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME), [](const server::PluginContext& context) {
    return std::make_shared<GithubApiPlugin>(context);
  });
}

}  // namespace vesk::github
