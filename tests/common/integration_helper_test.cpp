#include "common/exception.hpp"
#include "common/helper/integration.hpp"
#include "host/cache/redis_cache.hpp"
#include "host/cache/test_redis.hpp"
#include "host/crypto/base64.hpp"
#include "host/errors.hpp"
#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::common::helper {
namespace {

constexpr const char* kCallback = "https://app.example.com/linked";

std::string decode(const std::string& state) { return host::crypto::base64url_decode(state); }
std::string encode(const std::string& text) { return host::crypto::base64url_encode(text, true); }

class IntegrationHelperTest : public ::testing::Test {
 protected:
  IntegrationHelper make(std::size_t token_length = IntegrationHelper::DEFAULT_TOKEN_LENGTH) {
    return IntegrationHelper("github", host_.cache, host_.integrations, host_.tokens, host_.clients, token_length);
  }

  testing::HostServices host_;
};

TEST_F(IntegrationHelperTest, StateCarriesTheValuesAndRedeemsOnce) {
  IntegrationHelper helper = make();
  const std::string state = helper.create_state_hash({{"client_id", "c-1"}, {"user_id", "u-1"}, {"name", "Zoë"}},
                                                     kCallback);
  const std::string text = decode(state);
  const json::Object parsed = json::parse(text).get_object();
  const std::string code(parsed.at("state_code").as_string());
  EXPECT_EQ(code.size(), 86u);
  // Insertion order, Python separators, non-ASCII escaped: the exact text the
  // cache key is built from.
  EXPECT_EQ(text, R"({"client_id": "c-1", "user_id": "u-1", "name": "Zo\u00eb", "state_code": ")" + code + "\"}");
  EXPECT_EQ(host_.cache.get("github-cache-state-" + text), kCallback);

  const StateData data = helper.get_state_data(state);
  EXPECT_EQ(data.callback_url, kCallback);
  EXPECT_EQ(data.state, parsed);
  EXPECT_THROW((void)helper.get_state_data(state), InvalidOAuth2StateException);
}

TEST_F(IntegrationHelperTest, StateCodeLengthPlacementAndFreshness) {
  EXPECT_EQ(json::parse(decode(make(16).create_state_hash({}, kCallback))).at("state_code").as_string().size(), 22u);

  IntegrationHelper helper = make();
  const json::Object only_code = json::parse(decode(helper.create_state_hash({}, kCallback))).get_object();
  ASSERT_EQ(only_code.size(), 1u);
  EXPECT_TRUE(only_code.contains("state_code"));

  const json::Object own_code =
      json::parse(decode(helper.create_state_hash({{"state_code", "mine"}, {"b", "2"}}, kCallback))).get_object();
  ASSERT_EQ(own_code.size(), 2u);
  EXPECT_EQ(own_code.begin()->key(), "state_code");
  EXPECT_NE(own_code.at("state_code"), json::Value("mine"));

  EXPECT_NE(helper.create_state_hash({{"a", "1"}}, kCallback), helper.create_state_hash({{"a", "1"}}, kCallback));
}

TEST_F(IntegrationHelperTest, StateExpiresAfterItsTtl) {
  IntegrationHelper helper = make();
  const std::string young = helper.create_state_hash({{"a", "1"}}, kCallback);
  const std::string old = helper.create_state_hash({{"a", "2"}}, kCallback);
  host_.clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(helper.get_state_data(young).callback_url, kCallback);
  host_.clock.advance(std::chrono::seconds(2));
  EXPECT_THROW((void)helper.get_state_data(old), InvalidOAuth2StateException);
}

TEST_F(IntegrationHelperTest, KeyIsRebuiltFromTheParsedState) {
  IntegrationHelper helper = make();
  const std::string respaced = helper.create_state_hash({{"a", "1"}, {"b", "é"}}, kCallback);
  // Other spacing and escaping of the same members in the same order still redeems.
  EXPECT_EQ(helper.get_state_data(encode(json::dump(json::parse(decode(respaced))))).callback_url, kCallback);

  const std::string reordered = helper.create_state_hash({{"a", "1"}, {"b", "2"}}, kCallback);
  json::Object original = json::parse(decode(reordered)).get_object();
  json::Object swapped;
  swapped["b"] = original.at("b");
  swapped["a"] = original.at("a");
  swapped["state_code"] = original.at("state_code");
  EXPECT_THROW((void)helper.get_state_data(encode(json::dump_python(swapped))), InvalidOAuth2StateException);
  EXPECT_EQ(helper.get_state_data(reordered).callback_url, kCallback) << "a failed redemption changes nothing";
}

TEST_F(IntegrationHelperTest, DamagedStatesAreInvalidWithTheirCause) {
  IntegrationHelper helper = make();
  struct Case {
    const char* name;
    std::string state;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"not base64url", "!!!"},
      {"not UTF-8", encode("\xff\xfe")},
      {"not JSON", encode("{state")},
      {"not an object", encode("[\"state_code\"]")},
      {"never stored", encode(R"({"state_code": "forged"})")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      (void)helper.get_state_data(c.state);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidOAuth2StateException& error) {
      EXPECT_EQ(error.status_code(), 400);
      EXPECT_EQ(error.message(), "invalid_request");
      const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      ASSERT_NE(nested, nullptr);
      EXPECT_TRUE(nested->nested_ptr());
    }
  }
}

// Many callbacks arriving with one state at once: exactly one may link.
void expect_single_redemption(host::CacheService& cache, IntegrationHelper& helper) {
  for (int round = 0; round < 20; ++round) {
    const std::string state = helper.create_state_hash({{"round", std::to_string(round)}}, kCallback);
    std::atomic<int> redeemed{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        try {
          (void)helper.get_state_data(state);
          ++redeemed;
        } catch (const InvalidOAuth2StateException&) {
          ++refused;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(redeemed.load(), 1) << "round " << round;
    ASSERT_EQ(refused.load(), 7);
  }
  (void)cache;
}

TEST_F(IntegrationHelperTest, ConcurrentRedemptionYieldsOneWinnerInMemory) {
  IntegrationHelper helper = make();
  expect_single_redemption(host_.cache, helper);
}

TEST_F(IntegrationHelperTest, ConcurrentRedemptionYieldsOneWinnerInRedis) {
  const auto url = host::testing::test_redis_url();
  if (!url) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
  host::RedisCache redis(*url);
  // A connector name private to this test keeps parallel runs, and this
  // test's repetitions, apart.
  IntegrationHelper helper(host::testing::fresh_key_prefix() + "github", redis, host_.integrations, host_.tokens,
                           host_.clients);
  expect_single_redemption(redis, helper);
}

// A store that reports a missing record by raising instead of answering empty.
class RaisingStore final : public host::store::ThirdPartyIntegrationService {
 public:
  using Auth = host::store::ThirdPartyIntegrationAuth;
  Auth create_integration(const Auth&) const override { throw std::logic_error("unused"); }
  std::optional<Auth> get_integration(const std::string&, const std::string&, const std::string&,
                                      const std::string&) const override {
    throw host::NotFoundException();
  }
  std::vector<Auth> get_integrations(const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  std::vector<Auth> get_integrations_by_connector(const std::string&) const override { return {}; }
  std::optional<Auth> get_specific_or_default_integration(const std::string&, const std::string&, const std::string&,
                                                          const std::optional<std::string>&) const override {
    return std::nullopt;
  }
  bool has_integration(const std::string&, const std::string&, const std::string&) const override { return false; }
  void set_selected_integration(const std::string&, const std::string&, const std::string&,
                                const std::string&) const override {}
  void delete_integration(const std::string&, const std::string&, const std::string&,
                          const std::string&) const override {}
  void delete_integrations(const std::vector<std::string>&) const override {}
  void delete_read_integration(const Auth&) const override {}
  std::optional<Auth> delete_integration_holding(const Auth&, const std::optional<std::string>&) const override {
    return std::nullopt;
  }
  Auth update_integration_auth(const Auth& record, const std::optional<std::string>&,
                               const std::vector<std::string>&) const override {
    return record;
  }
  std::optional<Auth> replace_credential_holding(const Auth&, const std::optional<std::string>&,
                                                 const std::optional<std::string>&) const override {
    return std::nullopt;
  }
};

TEST_F(IntegrationHelperTest, IntegrationLookupByName) {
  const std::string client = "6f1c1c0e-0000-4000-8000-000000000001";
  const std::string user = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = client;
  record.user_id = user;
  record.connector = "github";
  record.user_identifier = "octocat";
  record.auth_string = "token";
  (void)host_.integrations.create_integration(record);

  IntegrationHelper helper = make();
  EXPECT_EQ(helper.get_integration_by_name("octocat", client, user).auth_string, "token");

  RaisingStore raising;
  IntegrationHelper raising_helper("github", host_.cache, raising, host_.tokens, host_.clients);
  const std::string expected = "Integration does not exist: No hubot account found on github. Please integrate first.";
  for (IntegrationHelper* h : {&helper, &raising_helper}) {
    try {
      (void)h->get_integration_by_name("hubot", client, user);
      ADD_FAILURE() << "found";
    } catch (const IntegrationDoesNotExistException& error) {
      EXPECT_EQ(error.status_code(), 404);
      EXPECT_EQ(error.message(), expected);
    }
  }
}

}  // namespace
}  // namespace vesk::common::helper
