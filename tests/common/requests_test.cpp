#include "common/link_schemes/schemes.hpp"
#include "common/requests.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk::common {
namespace {

TEST(AuthorizationRequestBody, ToldApartByAuthType) {
  struct Case {
    const char* body;
    std::optional<std::string> auth_type;  // none: refused
  };
  const Case kCases[] = {
      {R"({"callback_url": "anything"})", "oauth2"},
      {R"({"auth_type": "oauth2", "callback_url": "https://a/cb", "extra": 1})", "oauth2"},
      {R"({"auth_type": "custom", "configuration": {"k": [1]}})", "custom"},
      {R"({"configuration": {"k": 1}})", "custom"},
      {R"({"callback_url": "https://a/cb", "configuration": {"k": 1}})", "oauth2"},
      {R"({"auth_type": "custom", "callback_url": "https://a/cb"})", std::nullopt},
      {R"({"auth_type": "OAUTH2", "callback_url": "https://a/cb"})", std::nullopt},
      {R"({"auth_type": null, "callback_url": "https://a/cb"})", std::nullopt},
      {R"({"auth_type": "custom", "configuration": [1]})", std::nullopt},
      {R"({"auth_type": "custom", "configuration": "k=v"})", std::nullopt},
      {R"({"callback_url": 5})", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    if (!c.auth_type) {
      EXPECT_THROW((void)read_authorization_request(json::parse(c.body)), record::ValidationError);
      continue;
    }
    const AuthorizationRequest request = read_authorization_request(json::parse(c.body));
    EXPECT_EQ(auth_type_of(request), *c.auth_type);
    EXPECT_EQ(std::holds_alternative<Oauth2AuthorizationRequest>(request), *c.auth_type == "oauth2");
  }
  const auto custom = read_authorization_request(json::parse(R"({"configuration": {"b": 1, "a": {"x": null}}})"));
  EXPECT_EQ(json::dump(std::get<CustomConfigurationRequest>(custom).configuration), R"({"b":1,"a":{"x":null}})");
}

// A configuration form as a plugin declares one.
struct SampleConfig {
  std::string host;
  std::optional<std::int64_t> port = 5432;
  std::string password;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<SampleConfig>("SampleConfig")
                                 .description("Connection settings.")
                                 .field(&SampleConfig::host, "host", {.description = "Server name"})
                                 .field(&SampleConfig::port, "port", {.default_value = 5432})
                                 .field(&SampleConfig::password, "password")
                                 .build();
    return *type;
  }
};

TEST(AuthSchemaAnswer, DefaultEmptyAndCustomInOrder) {
  using link_schemes::CustomAuthenticationScheme;
  using link_schemes::OAuth2AuthenticationScheme;
  using link_schemes::PluginAuthenticationSchemeResponse;

  EXPECT_EQ(json::dump(PluginAuthenticationSchemeResponse{{OAuth2AuthenticationScheme()}}.serialize_model()),
            R"({"supported_auth_types":[{"type":"oauth2"}]})");
  EXPECT_EQ(json::dump(PluginAuthenticationSchemeResponse{}.serialize_model()), R"({"supported_auth_types":[]})");

  const PluginAuthenticationSchemeResponse both{
      {OAuth2AuthenticationScheme(), CustomAuthenticationScheme(SampleConfig::record_type().shared_from_this())}};
  const json::Object answer = both.serialize_model();
  const json::Array& schemes = answer.at("supported_auth_types").as_array();
  ASSERT_EQ(schemes.size(), 2u);
  EXPECT_EQ(schemes[0], json::parse(R"({"type":"oauth2"})"));
  const json::Object& custom = schemes[1].as_object();
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom.begin()->key(), "type");
  EXPECT_EQ(custom.at("type"), json::Value("custom"));
  const json::Object& config = custom.at("config").as_object();
  EXPECT_EQ(config.at("title"), json::Value("SampleConfig"));
  EXPECT_EQ(config.at("type"), json::Value("object"));
  std::vector<std::string> properties;
  for (const auto& p : config.at("properties").as_object()) properties.emplace_back(p.key());
  EXPECT_EQ(properties, (std::vector<std::string>{"host", "port", "password"}));
  EXPECT_EQ(config.at("required"), json::parse(R"(["host","password"])"));

  EXPECT_THROW(CustomAuthenticationScheme(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::common
