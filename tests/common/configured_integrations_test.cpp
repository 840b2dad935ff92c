// Integrations stored through a configuration form, against the real embedded
// store and identity services.

#include "common/helper/configured_integrations.hpp"

#include "common/exception.hpp"
#include "handler/header.hpp"
#include "host/errors.hpp"
#include "host_fixture.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vesk::common::helper {
namespace {

struct KeyConfig {
  std::string key;
  std::string label;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<KeyConfig>("KeyConfig")
                                 .field(&KeyConfig::key, "key")
                                 .field(&KeyConfig::label, "label")
                                 .build();
    return *type;
  }
};

constexpr const char* kMasterKey = "master-key-1";

class ConfiguredIntegrationsTest : public ::testing::Test {
 protected:
  ConfiguredIntegrationsTest()
      : client_(host_.clients.create_client("app", true)),
        integrations_(form("keyed"), host_.clients, host_.tokens, host_.integrations),
        other_plugin_(form("other"), host_.clients, host_.tokens, host_.integrations) {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
  }
  ~ConfiguredIntegrationsTest() override { ::unsetenv("VESK_WHITELISTED_KEYS"); }

  static ConfigurationForm form(std::string connector) {
    return {std::move(connector), &KeyConfig::record_type(), "key", "label", "Failed to create Keyed integration: "};
  }

  [[nodiscard]] handler::ExposedDefaultHeaders headers_for(const std::string& identifier,
                                                           const std::string& api_key) const {
    host::identity::UserModel user;
    user.id = host::crypto::random_uuid();
    user.identifier = identifier;
    user.client_id = client_.client.id;
    handler::ExposedDefaultHeaders headers;
    headers.x_api_key = api_key;
    headers.authorization = "Bearer " + host_.tokens.create_token(user).token;
    return headers;
  }
  [[nodiscard]] handler::ExposedDefaultHeaders headers_for(const std::string& identifier) const {
    return headers_for(identifier, client_.api_key);
  }

  testing::HostServices host_;
  host::identity::CreatedClient client_;
  ConfiguredIntegrations integrations_;
  ConfiguredIntegrations other_plugin_;
};

TEST_F(ConfiguredIntegrationsTest, StoredConfigurationIsWhatRoutesActWith) {
  auto jane = headers_for("jane");
  const json::Object answer = integrations_.store_configuration(
      json::Object{{"key", " sk-1 "}, {"label", "team-a"}, {"ignored", "x"}}, jane);
  EXPECT_EQ(answer.at("user_identifier"), "team-a");
  ASSERT_TRUE(answer.at("integration_id").is_string());

  const auto record = integrations_.resolve(jane);
  EXPECT_EQ(record.id, answer.at("integration_id").as_string());
  EXPECT_EQ(record.connector, "keyed");
  EXPECT_EQ(record.auth_string, " sk-1 ");  // exactly as configured
  EXPECT_TRUE(record.auth_scopes.empty());

  // A second one is used when named, or once selected.
  (void)integrations_.store_configuration(json::Object{{"key", "sk-2"}, {"label", "team-b"}}, jane);
  jane.x_vesk_integration = "team-b";
  EXPECT_EQ(integrations_.resolve(jane).auth_string, "sk-2");
  jane.x_vesk_integration.reset();
  integrations_.select("team-a", jane);
  EXPECT_EQ(integrations_.resolve(jane).auth_string, " sk-1 ");
  EXPECT_TRUE(integrations_.has_any(jane));

  // Another plugin and another user of the same client see none of them.
  EXPECT_FALSE(other_plugin_.has_any(jane));
  EXPECT_FALSE(integrations_.has_any(headers_for("john")));

  integrations_.remove("team-a", jane);
  EXPECT_EQ(integrations_.resolve(jane).auth_string, "sk-2");
}

TEST_F(ConfiguredIntegrationsTest, ReadingARecordMasksTheCredentialAndNeedsTheRight) {
  const auto jane = headers_for("jane");
  (void)integrations_.store_configuration(json::Object{{"key", "sk-secret"}, {"label", "team-a"}}, jane);
  const json::Object shown = integrations_.get("team-a", jane);
  EXPECT_EQ(shown.at("auth_string"), json::Value(json::String(kMaskedSecret)));
  EXPECT_EQ(shown.at("user_identifier"), "team-a");
  EXPECT_EQ(json::dump(shown).find("sk-secret"), std::string::npos);

  const auto plain = host_.clients.create_client("plain", false);
  auto plain_jane = headers_for("jane", plain.api_key);
  EXPECT_THROW((void)integrations_.get("team-a", plain_jane), host::UnauthorizedException);
}

TEST_F(ConfiguredIntegrationsTest, RefusalsComeInTheirOrder) {
  const auto jane = headers_for("jane");
  (void)integrations_.store_configuration(json::Object{{"key", "sk-1"}, {"label", "team-a"}}, jane);

  // The caller before the configuration, the configuration before the store.
  auto stranger = jane;
  stranger.x_api_key = "vsk_nobody.secret";
  EXPECT_THROW((void)integrations_.store_configuration(json::Object{}, stranger), host::InvalidClientException);
  EXPECT_THROW((void)integrations_.store_configuration(json::Object{{"key", "sk"}}, jane), record::ValidationError);
  EXPECT_THROW((void)integrations_.store_configuration(json::Object{{"key", 5}, {"label", "x"}}, jane),
               record::ValidationError);
  try {
    (void)integrations_.store_configuration(json::Object{{"key", "sk-9"}, {"label", "team-a"}}, jane);
    ADD_FAILURE() << "stored twice";
  } catch (const host::VeskException& e) {
    EXPECT_EQ(e.status_code(), 409);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create Keyed integration: ", 0), 0U);
  }

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const Case kCases[]{
      {"remove unknown", [&] { integrations_.remove("team-z", jane); },
       "Integration does not exist: No team-z account found on keyed. Please integrate first."},
      {"select unknown", [&] { integrations_.select("team-z", jane); },
       "Integration does not exist: No team-z account found on keyed. Please integrate first."},
      {"get unknown", [&] { (void)integrations_.get("team-z", jane); },
       "Integration does not exist: No team-z account found on keyed. Please integrate first."},
      {"resolve with none", [&] { (void)other_plugin_.resolve(jane); },
       "Integration does not exist: No None account found on other. Please integrate first."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const IntegrationDoesNotExistException& e) {
      EXPECT_EQ(e.status_code(), 404);
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  auto named = jane;
  named.x_vesk_integration = "team-q";
  EXPECT_THROW((void)integrations_.resolve(named), IntegrationDoesNotExistException);
}

TEST_F(ConfiguredIntegrationsTest, MasterKeysAreRefusedBeforeAnythingIsAsked) {
  handler::ExposedDefaultHeaders master;
  master.x_api_key = kMasterKey;  // no token at all: the header helper would refuse otherwise
  try {
    (void)integrations_.resolve(master);
    ADD_FAILURE() << "resolved";
  } catch (const host::VeskException& e) {
    EXPECT_EQ(e.status_code(), 403);
    EXPECT_STREQ(e.what(), "Master key not supported");
  }
  // An empty key is never a master key, even with an empty setting entry.
  ::setenv("VESK_WHITELISTED_KEYS", " , ", 1);
  handler::ExposedDefaultHeaders empty;
  EXPECT_THROW((void)integrations_.resolve(empty), host::InvalidClientException);
}

}  // namespace
}  // namespace vesk::common::helper
