#pragma once
// The HR service fake, real host services and the one HTTP client aimed at
// the fake, plus a helper that links an account the way the service would
// (authorize, then exchange the code) and stores it as the plugin does.

#include "common/host_fixture.hpp"
#include "common/oauth/token_refresh.hpp"
#include "fakes/fake_ruvika.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "ruvika/credentials/auth.hpp"
#include "ruvika/settings.hpp"

#include <gtest/gtest.h>

namespace vesk::ruvika::testing {

inline constexpr const char* kClientId = "ruvika-client";
inline constexpr const char* kClientSecret = "ruvika-secret";
inline constexpr const char* kRedirectUri = "https://connectors.example.test/connectors/ruvika/success-authorize-callback";

struct RuvikaEnv {
  RuvikaEnv()
      : fake(kClientId, kClientSecret),
        http(http::make_http_client(host::ConfigService(
            {{"VESK_UPSTREAM_REMAP", "api.ruvika.com=" + fake.base_url() + ",auth.ruvika.com=" + fake.base_url()}},
            false))),
        refresher(host.cache, host.integrations) {
    settings.client_id = kClientId;
    settings.client_secret = kClientSecret;
  }

  // Links `tenant`'s user through the fake and stores the integration.
  host::store::ThirdPartyIntegrationAuth link(const std::string& tenant = "acme") {
    fake.set_account(tenant, fake_user());
    http::Request authorize;
    authorize.url = settings.authorization_url;
    authorize.query = {{"response_type", "code"},
                       {"client_id", kClientId},
                       {"redirect_uri", kRedirectUri},
                       {"scope", "all"},
                       {"state", "s"}};
    const auto redirect = http->perform(authorize);
    EXPECT_EQ(redirect.status, 302);
    const std::string location = redirect.header("Location").value_or("");
    const auto code_at = location.find("code=") + 5;
    const std::string code = location.substr(code_at, location.find('&', code_at) - code_at);
    http::Request exchange;
    exchange.method = "POST";
    exchange.url = settings.base_url + "/oauth/token";
    exchange.headers.set("Authorization", "Basic cnV2aWthLWNsaWVudDpydXZpa2Etc2VjcmV0");
    exchange.headers.set("Tenant", tenant);
    exchange.body = http::FormBody{{{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirectUri}}};
    const auto answer = http->perform(exchange);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const json::Object token = answer.json().as_object();
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = host::crypto::random_uuid();
    record.user_id = host::crypto::random_uuid();
    record.connector = "ruvika";
    record.user_identifier = "ada@example.com_" + tenant;
    record.auth_string = credentials::write_auth_string(credentials::build_auth_data(token, tenant, common::oauth::now()));
    record.auth_scopes = credentials::split_scope(token);
    return host.integrations.create_integration(record);
  }

  [[nodiscard]] std::optional<host::store::ThirdPartyIntegrationAuth> reread(
      const host::store::ThirdPartyIntegrationAuth& record) const {
    return host.integrations.get_integration(record.client_id, record.user_id, record.connector,
                                             record.user_identifier);
  }

  static json::Object fake_user() {
    return json::Object{{"id", "u-1"},
                        {"email", "ada@example.com"},
                        {"username", "ada"},
                        {"employee", json::Object{{"id", "e-1"}, {"name", "Ada Lovelace"}, {"grade", 7}}},
                        {"roles", json::Array{json::Object{{"id", "r-1"}, {"name", "admin"}, {"active", true}}}},
                        {"locale", "en"}};
  }

  common::testing::HostServices host;
  fakes::FakeRuvika fake;
  std::shared_ptr<http::Client> http;
  RuvikaSettings settings;
  common::oauth::SingleFlightRefresh refresher;
};

}  // namespace vesk::ruvika::testing
