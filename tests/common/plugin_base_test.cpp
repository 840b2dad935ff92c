#include "common/exception.hpp"
#include "common/helper/integration.hpp"
#include "common/plugin.hpp"
#include "handler/constant_data.hpp"
#include "handler/header.hpp"
#include "handler/http_method.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host_fixture.hpp"
#include "web/request.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::common {
namespace {

using handler::ExposedDefaultHeaders;

constexpr const char* kCallback = "https://app.example.com/linked?from=test";

// A plugin whose operations the tests script.
class ScriptedPlugin final : public ThirdPartyIntegrationPlugin {
 public:
  ScriptedPlugin(testing::HostServices& host, std::string name, bool with_helper = true)
      : ThirdPartyIntegrationPlugin({std::move(name), "1.0", "Scripted.", ""}, std::make_shared<handler::Router>()) {
    if (with_helper) {
      set_integration_helper(std::make_shared<helper::IntegrationHelper>(this->name(), host.cache, host.integrations,
                                                                         host.tokens, host.clients));
    }
  }

  std::optional<std::string> initialize_authorization(const std::string& callback_url, const Caller&) override {
    return "https://provider.example/authorize?state=" +
           integration_helper()->create_state_hash({{"client_id", "c-1"}}, callback_url);
  }
  json::Value initialize_custom_configuration(const json::Object& configuration, const Caller&) override {
    return json::Value(configuration.size());
  }
  std::string success_authorize_callback(const json::Object& arguments) override {
    received.push_back(arguments);
    return on_callback ? on_callback(arguments) : std::string("octocat");
  }
  std::optional<std::string> remove_integration(const std::string& user_identifier, const Caller&) override {
    if (on_change) on_change(user_identifier);
    return std::nullopt;
  }
  std::optional<bool> user_has_integration(const Caller&) override { return true; }
  void select_integration(const std::string& user_identifier, const Caller&) override {
    if (on_change) on_change(user_identifier);
  }
  json::Value get_integration(const std::string& user_identifier, const Caller&) override {
    if (on_change) on_change(user_identifier);
    return json::Object{{"user_identifier", user_identifier}};
  }

  std::function<std::string(const json::Object&)> on_callback;
  std::function<void(const std::string&)> on_change;
  std::vector<json::Object> received;
};

class PluginBaseTest : public ::testing::Test {
 protected:
  // A state as the plugin's start operation issues it.
  std::string start(const std::string& callback_url = kCallback) {
    const std::string url = plugin_.initialize_authorization(callback_url, plugin_.caller(headers_)).value();
    return url.substr(url.find("state=") + 6);
  }

  testing::HostServices host_;
  ScriptedPlugin plugin_{host_, "github"};
  ExposedDefaultHeaders headers_;
};

TEST_F(PluginBaseTest, IntegrationRoutesComeFirstWithTheirMarks) {
  (void)plugin_.router()->post("/own-operation")(handler::make_route(
      "own", "Own.", [](const ExposedDefaultHeaders&) { return json::Value(1); }, {handler::param("headers")}));
  struct Row {
    std::string method;
    std::string path;
    std::string name;
    bool is_public;
    bool excluded;
  };
  const std::vector<Row> expected = {
      {"POST", "/integrations", "_handle_initialize_authorization", false, false},
      {"POST", "/integrations/{user_identifier}", "_handle_select_integration", false, false},
      {"DELETE", "/integrations/{user_identifier}", "_handle_remove_integration", false, false},
      {"GET", "/integrations/{user_identifier}", "_handle_get_integration", false, false},
      {"GET", "/integration-exists", "_handle_user_has_integration", false, false},
      {"GET", "/auth-schema", "auth_schema", true, true},
      {"GET", "/success-authorize-callback", "success_authorize_callback", true, false},
      {"POST", "/own-operation", "own", false, false},
  };
  const auto routes = plugin_.router()->get_routes();
  ASSERT_EQ(routes.size(), expected.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(handler::method_name(routes[i].method), expected[i].method);
    EXPECT_EQ(routes[i].path, expected[i].path);
    EXPECT_EQ(routes[i].handler->name(), expected[i].name);
    EXPECT_EQ(routes[i].handler->is_public(), expected[i].is_public);
    EXPECT_EQ(routes[i].handler->is_excluded_from_mcp(), expected[i].excluded);
  }
  EXPECT_EQ(plugin_.authorize_callback_url(), "/connectors/github/success-authorize-callback");
  const handler::RouteResult schemes = routes[5].handler->invoke({{"headers", handler::ArgValue::object(ExposedDefaultHeaders{})}});
  // The same document for every caller: answered as constant data.
  const auto* document = std::get_if<std::shared_ptr<const handler::ConstantData>>(&schemes.value());
  ASSERT_NE(document, nullptr);
  EXPECT_EQ((*document)->data(), json::parse(R"({"supported_auth_types":[{"type":"oauth2"}]})"));
}

TEST_F(PluginBaseTest, StartAnswersByAuthType) {
  const json::Value oauth2 = plugin_.handle_initialize_authorization(Oauth2AuthorizationRequest{"oauth2", kCallback},
                                                                      headers_);
  EXPECT_TRUE(oauth2.at("url").as_string().starts_with("https://provider.example/authorize?state="));

  const json::Value custom = plugin_.handle_initialize_authorization(
      CustomConfigurationRequest{"custom", json::Object{{"a", 1}, {"b", 2}}}, headers_);
  EXPECT_EQ(custom, json::parse(R"({"result":2,"success":true})"));

  try {
    (void)plugin_.handle_initialize_authorization(Oauth2AuthorizationRequest{"saml", kCallback}, headers_);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported integration configuration type: saml");
  }
  for (const char* bad : {"javascript:alert(1)", "/relative/page", "ftp://app.example.com/x"}) {
    SCOPED_TRACE(bad);
    try {
      (void)plugin_.handle_initialize_authorization(Oauth2AuthorizationRequest{"oauth2", bad}, headers_);
      ADD_FAILURE() << "accepted";
    } catch (const host::BadRequestException& error) {
      EXPECT_EQ(error.status_code(), 400);
    }
  }
}

TEST_F(PluginBaseTest, SelectRemoveAndGetAnswerFailuresAsData) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> behaviour;
    const char* select_answer;
    const char* get_answer;
  };
  const Case kCases[] = {
      {"works", nullptr, R"({"success":true})", R"({"user_identifier":"octocat"})"},
      {"not found", [](const std::string&) { throw host::NotFoundException("No such account"); },
       R"({"success":false,"error":"No such account"})", R"({"success":false,"error":"No such account"})"},
      {"expired token", [](const std::string&) { throw ExpiredSignatureError("Signature has expired"); },
       R"({"success":false,"error":"Signature has expired"})",
       R"({"success":false,"error":"Token expired and failed to refresh, please re-login"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    plugin_.on_change = c.behaviour;
    EXPECT_EQ(plugin_.handle_select_integration("octocat", headers_), json::parse(c.select_answer));
    EXPECT_EQ(plugin_.handle_remove_integration("octocat", headers_), json::parse(c.select_answer));
    EXPECT_EQ(plugin_.handle_get_integration("octocat", headers_), json::parse(c.get_answer));
  }
  EXPECT_EQ(plugin_.handle_user_has_integration(headers_), json::parse(R"({"has_integration":true})"));
}

TEST_F(PluginBaseTest, CallbackLinksOnceAndRedirects) {
  const std::string state = start();
  const auto redirect = plugin_.handle_authorize_callback({{"code", "abc"}, {"state", state}, {"scope", "repo"}});
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.url, "https://app.example.com/linked?from=test&user_identifier=octocat");

  ASSERT_EQ(plugin_.received.size(), 1u);
  const json::Object& arguments = plugin_.received[0];
  EXPECT_EQ(arguments.at("code"), json::Value("abc"));
  EXPECT_EQ(arguments.at("scope"), json::Value("repo"));
  EXPECT_EQ(arguments.at("state").as_object().at("client_id"), json::Value("c-1"));
  EXPECT_TRUE(arguments.at("state").as_object().contains("state_code"));

  EXPECT_THROW((void)plugin_.handle_authorize_callback({{"code", "abc"}, {"state", state}}),
               InvalidOAuth2StateException);
  EXPECT_EQ(plugin_.received.size(), 1u);

  plugin_.on_callback = [](const json::Object&) { return std::string("jane doe@example.com"); };
  EXPECT_EQ(plugin_.handle_authorize_callback({{"code", "x"}, {"state", start()}}).url,
            "https://app.example.com/linked?from=test&user_identifier=jane+doe%40example.com");
  plugin_.on_callback = [](const json::Object&) { return std::string(); };
  EXPECT_EQ(plugin_.handle_authorize_callback({{"code", "x"}, {"state", start()}}).url, kCallback);
}

TEST_F(PluginBaseTest, CallbackWithoutStateFailsBeforeTheStore) {
  ScriptedPlugin without_store(host_, "bare", /*with_helper=*/false);
  EXPECT_THROW((void)without_store.handle_authorize_callback({{"code", "abc"}}), InvalidOAuth2StateException);
  EXPECT_THROW((void)without_store.handle_authorize_callback({{"state", ""}}), InvalidOAuth2StateException);
  EXPECT_THROW((void)plugin_.handle_authorize_callback({{"state", "never-issued"}}), InvalidOAuth2StateException);
}

TEST_F(PluginBaseTest, ProviderErrorsAreMappedAndSpendTheState) {
  struct Case {
    const char* error;
    const char* code;
  };
  const Case kCases[] = {{"access_denied", "cancelled_error"}, {"server_error", "integration_error"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    const std::string state = start();
    try {
      (void)plugin_.handle_authorize_callback({{"error", c.error}, {"state", state}});
      ADD_FAILURE() << "accepted";
    } catch (const OAuth2CallbackException& error) {
      EXPECT_EQ(error.error(), c.code);
      EXPECT_EQ(error.callback_url(), kCallback);
      EXPECT_EQ(error.status_code(), 302);
    }
    EXPECT_THROW((void)plugin_.handle_authorize_callback({{"code", "abc"}, {"state", state}}),
                 InvalidOAuth2StateException);
  }
  EXPECT_TRUE(plugin_.received.empty());

  (void)plugin_.handle_authorize_callback({{"error", ""}, {"code", "abc"}, {"state", start()}});
  ASSERT_EQ(plugin_.received.size(), 1u);
  EXPECT_EQ(plugin_.received[0].at("error"), json::Value(""));
}

class SpecialDuplicate : public host::UserAlreadyExistsException {};

TEST_F(PluginBaseTest, PluginFailuresMapByExactClass) {
  struct Case {
    const char* name;
    std::function<std::string(const json::Object&)> behaviour;
    const char* code;
  };
  const Case kCases[] = {
      {"duplicate user", [](const json::Object&) -> std::string { throw host::UserAlreadyExistsException(); },
       "duplicate_user_error"},
      {"a specialisation is not the class", [](const json::Object&) -> std::string { throw SpecialDuplicate(); },
       "integration_error"},
      {"anything else", [](const json::Object&) -> std::string { throw std::runtime_error("token exchange failed"); },
       "integration_error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    plugin_.on_callback = c.behaviour;
    try {
      (void)plugin_.handle_authorize_callback({{"code", "abc"}, {"state", start()}});
      ADD_FAILURE() << "accepted";
    } catch (const OAuth2CallbackException& error) {
      EXPECT_EQ(error.error(), c.code);
      EXPECT_EQ(error.callback_url(), kCallback);
      const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      ASSERT_NE(nested, nullptr);
      EXPECT_TRUE(nested->nested_ptr()) << "the plugin's error is kept as the cause";
    }
  }
}

TEST_F(PluginBaseTest, NeverRedirectsOutsideTheWeb) {
  // A state issued by other code with a callback URL the start route would refuse.
  const std::string state = plugin_.integration_helper()->create_state_hash({}, "javascript:alert(1)");
  try {
    (void)plugin_.handle_authorize_callback({{"code", "abc"}, {"state", state}});
    ADD_FAILURE() << "redirected";
  } catch (const host::BadRequestException& error) {
    EXPECT_EQ(error.status_code(), 400);
  }
  EXPECT_TRUE(plugin_.received.empty());
}

TEST_F(PluginBaseTest, CallbackRouteReadsTheIncomingRequest) {
  const std::string state = start();
  const auto routes = plugin_.router()->get_routes();
  const auto& callback = routes.back().handler;
  ASSERT_EQ(callback->name(), "success_authorize_callback");
  web::Request request = web::make_request("GET", "/cb?code=abc&state=" + state);
  const handler::RouteResult result = callback->invoke({{"request", handler::ArgValue::object(std::move(request))}});
  const auto* redirect = std::get_if<handler::RedirectAnswer>(&result.value());
  ASSERT_NE(redirect, nullptr);
  EXPECT_EQ(redirect->status, 307);
  EXPECT_EQ(plugin_.received.at(0).at("code"), json::Value("abc"));

  // A failed link sends the browser back to the caller with the code.
  plugin_.on_callback = [](const json::Object&) -> std::string { throw host::UserAlreadyExistsException(); };
  host::LogCapture logs;
  const handler::RouteResult failed = callback->invoke(
      {{"request", handler::ArgValue::object(web::make_request("GET", "/cb?code=abc&state=" + start()))}});
  const auto* back = std::get_if<handler::RedirectAnswer>(&failed.value());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->status, 302);
  EXPECT_EQ(back->url, std::string(kCallback) + "&error=duplicate_user_error");
  EXPECT_TRUE(logs.contains("common.plugin|warning|Authorization callback of github failed with duplicate_user_error"));
}

}  // namespace
}  // namespace vesk::common
