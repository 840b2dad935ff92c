// Integrations stored through a configuration form, against the real embedded
// store and identity services.

#include "common/configured_plugin.hpp"

#include "common/exception.hpp"
#include "handler/header.hpp"
#include "handler/router.hpp"
#include "host/errors.hpp"
#include "host_fixture.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace vesk::common {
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

class ConfiguredPluginTest : public ::testing::Test {
 protected:
  ConfiguredPluginTest()
      : client_(host_.clients.create_client("app", true)),
        services_{host_.integrations, host_.clients, host_.tokens, host_.cache},
        callers_(host_.clients, host_.tokens),
        plugin_(info("keyed"), std::make_shared<handler::Router>(), services_,
                {&KeyConfig::record_type(), "key", "label", "Failed to create Keyed integration: ", "No OAuth here."}),
        keyed_(stored_integration(host_.integrations, "keyed")),
        other_(stored_integration(host_.integrations, "other")) {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
  }
  ~ConfiguredPluginTest() override { ::unsetenv("VESK_WHITELISTED_KEYS"); }

  static handler::PluginInfo info(std::string name) { return {std::move(name), "0.1.0", "Test plugin", "//t.svg"}; }

  [[nodiscard]] handler::ExposedDefaultHeaders headers_for(const std::string& identifier) const {
    host::identity::UserModel user;
    user.id = host::crypto::random_uuid();
    user.identifier = identifier;
    user.client_id = client_.client.id;
    handler::ExposedDefaultHeaders headers;
    headers.x_api_key = client_.api_key;
    headers.authorization = "Bearer " + host_.tokens.create_token(user).token;
    return headers;
  }
  [[nodiscard]] Caller caller(const handler::ExposedDefaultHeaders& headers) const { return callers_.caller(headers); }
  json::Value store(const json::Object& configuration, const handler::ExposedDefaultHeaders& headers) {
    return plugin_.initialize_custom_configuration(configuration, caller(headers));
  }

  testing::HostServices host_;
  host::identity::CreatedClient client_;
  IntegrationServices services_;
  CallerResolver callers_;
  ConfiguredIntegrationPlugin plugin_;
  std::function<host::store::ThirdPartyIntegrationAuth(const Caller&)> keyed_;
  std::function<host::store::ThirdPartyIntegrationAuth(const Caller&)> other_;
};

TEST_F(ConfiguredPluginTest, StoredConfigurationIsWhatRoutesActWith) {
  auto jane = headers_for("jane");
  const json::Value answer = store(json::Object{{"key", " sk-1 "}, {"label", "team-a"}, {"ignored", "x"}}, jane);
  EXPECT_EQ(answer.at("user_identifier"), "team-a");
  ASSERT_TRUE(answer.at("integration_id").is_string());

  const auto record = keyed_(caller(jane));
  EXPECT_EQ(record.id, answer.at("integration_id").as_string());
  EXPECT_EQ(record.connector, "keyed");
  EXPECT_EQ(record.auth_string, " sk-1 ");  // exactly as configured
  EXPECT_TRUE(record.auth_scopes.empty());

  // A second one is used when named, or once selected.
  (void)store(json::Object{{"key", "sk-2"}, {"label", "team-b"}}, jane);
  jane.x_vesk_integration = "team-b";
  EXPECT_EQ(keyed_(caller(jane)).auth_string, "sk-2");
  jane.x_vesk_integration.reset();
  plugin_.select_integration("team-a", caller(jane));
  EXPECT_EQ(keyed_(caller(jane)).auth_string, " sk-1 ");

  // Another connector and another user of the same client see none of them.
  EXPECT_THROW((void)other_(caller(jane)), IntegrationDoesNotExistException);
  EXPECT_EQ(plugin_.user_has_integration(caller(headers_for("john"))), std::optional<bool>(false));

  // Read back, the record never shows the key.
  EXPECT_EQ(json::dump(plugin_.get_integration("team-a", caller(jane))).find("sk-1"), std::string::npos);
}

TEST_F(ConfiguredPluginTest, StoringRefusesInOrderCallerThenFormThenStore) {
  const auto jane = headers_for("jane");
  (void)store(json::Object{{"key", "sk-1"}, {"label", "team-a"}}, jane);

  auto stranger = jane;
  stranger.x_api_key = "vsk_nobody.secret";
  EXPECT_THROW((void)store(json::Object{}, stranger), host::InvalidClientException);
  EXPECT_THROW((void)store(json::Object{{"key", "sk"}}, jane), record::ValidationError);
  EXPECT_THROW((void)store(json::Object{{"key", 5}, {"label", "x"}}, jane), record::ValidationError);
  try {
    (void)store(json::Object{{"key", "sk-9"}, {"label", "team-a"}}, jane);
    ADD_FAILURE() << "stored twice";
  } catch (const host::VeskException& e) {
    EXPECT_EQ(e.status_code(), 409);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create Keyed integration: ", 0), 0U);
  }
  try {
    (void)plugin_.initialize_authorization("https://app.example/cb", caller(jane));
    ADD_FAILURE() << "started OAuth";
  } catch (const host::BadRequestException& e) {
    EXPECT_STREQ(e.what(), "No OAuth here.");
  }
}

TEST_F(ConfiguredPluginTest, RoutesAreRefusedWithoutAStoredRecordOrWithAMasterKey) {
  auto jane = headers_for("jane");
  try {
    (void)keyed_(caller(jane));
    ADD_FAILURE() << "resolved";
  } catch (const IntegrationDoesNotExistException& e) {
    EXPECT_STREQ(e.what(), "Integration does not exist: No account is linked to keyed. Please integrate first.");
  }
  jane.x_vesk_integration = "team-q";
  EXPECT_THROW((void)keyed_(caller(jane)), IntegrationDoesNotExistException);

  handler::ExposedDefaultHeaders master;
  master.x_api_key = kMasterKey;  // no token at all: resolving the user would refuse otherwise
  try {
    (void)keyed_(caller(master));
    ADD_FAILURE() << "resolved";
  } catch (const host::VeskException& e) {
    EXPECT_EQ(e.status_code(), 403);
    EXPECT_STREQ(e.what(), "Master key not supported");
  }
  // An empty key is never a master key, even with an empty setting entry.
  ::setenv("VESK_WHITELISTED_KEYS", " , ", 1);
  EXPECT_THROW((void)keyed_(caller(handler::ExposedDefaultHeaders{})), host::InvalidClientException);
}

}  // namespace
}  // namespace vesk::common
