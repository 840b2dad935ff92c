#include "mcp_sign_in/vesk_token_mapper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "auth_test_support.hpp"
#include "host/cache/make_cache_service.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "mcp_protocol/access_token.hpp"

namespace vesk::mcp_sign_in {
namespace {

using testing::Identity;

mcp_protocol::AccessToken google_record(json::Object claims) {
  mcp_protocol::AccessToken record;
  record.token = "our-token";
  record.claims = std::move(claims);
  return record;
}

class VeskTokenMapperTest : public ::testing::Test {
 protected:
  [[nodiscard]] host::ConfigService settings(std::map<std::string, std::string> overrides = {}) const {
    overrides.try_emplace("VESK_API_KEY", identity_.client_key);
    return host::ConfigService(std::move(overrides), false);
  }
  [[nodiscard]] VeskTokenMapper mapper(const host::ConfigService& config, bool with_cache = true,
                                       host::store::Clock clock = {},
                                       const host::crypto::EncryptionManager* encryption = nullptr,
                                       const host::identity::SignedTokenService* tokens = nullptr) {
    const auto& token_service = tokens ? *tokens : identity_.tokens;
    return VeskTokenMapper(with_cache ? cache_ : nullptr,
                           TokenMapperServices{identity_.users, identity_.users, token_service, token_service,
                                               encryption ? *encryption : identity_.encryption, config,
                                               clock ? clock : identity_.clock.clock()});
  }
  [[nodiscard]] bool user_exists(const std::string& email) const {
    return identity_.users.get_user_by_identifier(identity_.client_key, email).has_value();
  }

  Identity identity_;
  std::shared_ptr<host::CacheService> cache_ = std::make_shared<host::MemoryCache>();
};

TEST_F(VeskTokenMapperTest, RefusesBeforeTouchingAnyUser) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    json::Object claims;
    const char* message;
  };
  const Case cases[] = {
      {"no client key, even without claims", {{"VESK_API_KEY", ""}}, {}, "VESK_API_KEY is not configured"},
      {"no claims", {}, {}, "Email not found in token claims."},
      {"empty e-mail", {}, {{"email", ""}, {"email_verified", true}}, "Email not found in token claims."},
      {"Google did not say the address is verified", {}, {{"email", "ada@vesk.io"}}, "Email not verified."},
      {"unverified address", {}, {{"email", "ada@vesk.io"}, {"email_verified", false}}, "Email not verified."},
      {"another domain, default setting",
       {},
       {{"email", "eve@example.com"}, {"email_verified", true}},
       "Email domain not allowed. Only @vesk.io allowed."},
      {"a sub-domain",
       {{"ALLOWED_EMAIL_DOMAIN", "@vesk.io"}},
       {{"email", "eve@eng.vesk.io"}, {"email_verified", true}},
       "Email domain not allowed. Only @vesk.io allowed."},
      {"a domain that merely ends the same",
       {{"ALLOWED_EMAIL_DOMAIN", "vesk.io"}},
       {{"email", "eve@evil-vesk.io"}, {"email_verified", true}},
       "Email domain not allowed. Only vesk.io allowed."},
      {"the domain only before a later @",
       {{"ALLOWED_EMAIL_DOMAIN", "vesk.io"}},
       {{"email", "eve@vesk.io@example.com"}, {"email_verified", true}},
       "Email domain not allowed. Only vesk.io allowed."},
      {"a setting of blanks admits nobody",
       {{"ALLOWED_EMAIL_DOMAIN", "  "}},
       {{"email", "ada@vesk.io"}, {"email_verified", true}},
       "Email domain not allowed. Only    allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = settings(c.settings);
    auto under_test = mapper(config);
    try {
      (void)under_test.mint_headers(google_record(c.claims));
      ADD_FAILURE() << "minted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    if (const auto* email = c.claims.if_contains("email"); email != nullptr && !email->get_string().empty()) {
      EXPECT_FALSE(user_exists(std::string(email->get_string())));
    }
  }
}

TEST_F(VeskTokenMapperTest, AdmitsTheDomainInAnyLetterCase) {
  for (const char* setting : {"@vesk.io", " VESK.IO ", "@Vesk.Io"}) {
    SCOPED_TRACE(setting);
    const auto config = settings({{"ALLOWED_EMAIL_DOMAIN", setting}});
    auto under_test = mapper(config);
    const auto headers = under_test.mint_headers(google_record({{"email", "Ada@VESK.io"}, {"email_verified", true}}));
    EXPECT_EQ(*headers.find("X-Api-Key"), identity_.client_key);
  }
}

TEST_F(VeskTokenMapperTest, FirstSignInCreatesTheUserAndKeepsItsTokenEncrypted) {
  const auto config = settings();
  auto under_test = mapper(config);
  const auto record = google_record({{"email", "ada@vesk.io"}, {"email_verified", true}});

  const HeaderMap first = under_test.mint_headers(record);
  ASSERT_EQ(first.entries().size(), 2u);
  EXPECT_EQ(first.entries()[0].first, "X-Api-Key");
  EXPECT_EQ(first.entries()[0].second, identity_.client_key);
  EXPECT_EQ(first.entries()[1].first, "Authorization");
  const std::string bearer = first.entries()[1].second;
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  const std::string token = bearer.substr(7);

  const auto user = identity_.users.get_user_by_identifier(identity_.client_key, "ada@vesk.io");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "ada@vesk.io");
  EXPECT_EQ(identity_.tokens.verify_token_and_get_user_id(identity_.client_key, token), user->id);

  const auto stored = cache_->get("google-mapper-cache::" + user->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find(token), std::string::npos);
  EXPECT_EQ(identity_.encryption.decrypt(*stored), token);

  // Later calls find the same user and reuse the kept token, even after the
  // clock moved on (a fresh token would differ).
  identity_.clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(under_test.mint_headers(record), first);
}

TEST_F(VeskTokenMapperTest, WithoutACacheEveryCallMintsAFreshToken) {
  const auto config = settings();
  auto under_test = mapper(config, /*with_cache=*/false);
  const auto record = google_record({{"email", "ada@vesk.io"}, {"email_verified", true}});
  const auto first = under_test.mint_headers(record);
  identity_.clock.advance(std::chrono::minutes(5));
  const auto second = under_test.mint_headers(record);
  EXPECT_NE(*first.find("Authorization"), *second.find("Authorization"));
  EXPECT_EQ(*first.find("X-Api-Key"), *second.find("X-Api-Key"));
}

TEST_F(VeskTokenMapperTest, ATokenAboutToExpireIsNotKept) {
  const auto config = settings();
  // The mapper's clock stands half a second before the token's end.
  const auto late = [clock = identity_.clock] {
    return clock.now() + host::identity::SignedTokenService::kDefaultTtl - std::chrono::milliseconds(500);
  };
  auto under_test = mapper(config, true, late);
  (void)under_test.mint_headers(google_record({{"email", "ada@vesk.io"}, {"email_verified", true}}));
  const auto user = identity_.users.get_user_by_identifier(identity_.client_key, "ada@vesk.io");
  ASSERT_TRUE(user);
  EXPECT_FALSE(cache_->get(VeskTokenMapper::build_cache_key(*user)));
}

// What the cache keeps, in process or shared (Redis, where it outlives a
// restart and is read by every server).
class KeptTokenTest : public VeskTokenMapperTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "redis") {
      const char* url = std::getenv("VESK_TEST_REDIS_URL");
      if (url == nullptr || *url == '\0') GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
      cache_ = host::make_cache_service(host::ConfigService({{"VESK_REDIS_URL", url}}, false));
    }
  }

  // `after` hands out a token other than `old_bearer`, one the platform
  // accepts for `user_id`, kept under `key`, and the same again on the next
  // call, while it is still accepted.
  void expect_fresh_token_kept(VeskTokenMapper& after, const mcp_protocol::AccessToken& record,
                               const std::string& old_bearer, const std::string& user_id, const std::string& key) {
    const HeaderMap fresh = after.mint_headers(record);
    const std::string bearer(*fresh.find("Authorization"));
    ASSERT_TRUE(bearer.starts_with("Bearer "));
    EXPECT_NE(bearer, old_bearer);
    EXPECT_EQ(identity_.tokens.verify_token_and_get_user_id(identity_.client_key, bearer.substr(7)), user_id);
    const auto stored = cache_->get(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(identity_.encryption.decrypt(*stored), bearer.substr(7));
    identity_.clock.advance(std::chrono::minutes(5));
    EXPECT_EQ(after.mint_headers(record), fresh);
  }
};

// The shared cache outlives a change of the encryption key: a token kept
// under the old key is a miss, replaced by a fresh one, never a failed call.
TEST_P(KeptTokenTest, UnderAnotherEncryptionKeyIsAMissAndTheFreshTokenTakesItsPlace) {
  const auto config = settings();
  const auto record = google_record({{"email", "ada@vesk.io"}, {"email_verified", true}});
  const host::crypto::EncryptionManager old_key(host::crypto::random_bytes(32));
  auto before = mapper(config, true, {}, &old_key);
  const std::string old_bearer(*before.mint_headers(record).find("Authorization"));
  const auto user = identity_.users.get_user_by_identifier(identity_.client_key, "ada@vesk.io");
  ASSERT_TRUE(user);
  const std::string key = VeskTokenMapper::build_cache_key(*user);
  ASSERT_TRUE(cache_->get(key));

  identity_.clock.advance(std::chrono::minutes(5));
  // The entry now opens with the key in force, and the next call reuses it.
  auto after = mapper(config);
  expect_fresh_token_kept(after, record, old_bearer, user->id, key);
  (void)cache_->remove(key);
}

// A kept token the platform has refused since it was kept is never handed
// out again, however its entry's time-to-live stands: the call gets a fresh
// token the platform accepts, which takes the entry's place.
TEST_P(KeptTokenTest, OneThePlatformNoLongerAcceptsIsReplacedByAFreshOne) {
  const host::identity::SignedTokenService replaced_signing_key(
      identity_.clients, host::crypto::random_bytes(32), identity_.clock.clock(),
      host::identity::SignedTokenService::kDefaultTtl, &identity_.users);
  struct Case {
    const char* email;
    // Whose tokens the mapper kept the first one with.
    const host::identity::SignedTokenService* kept_with;
    std::function<void(const host::identity::UserModel&)> cut_off;
  };
  const Case cases[] = {
      {"revoked@vesk.io", &identity_.tokens,
       [&](const host::identity::UserModel& user) {
         (void)identity_.users.revoke_tokens(user.id);
         // Past what a server trusts of the user's row without reading it again.
         identity_.clock.advance(host::identity::SignedTokenService::kUserCheckTtl + std::chrono::seconds(1));
       }},
      {"other-signing-key@vesk.io", &replaced_signing_key, [](const host::identity::UserModel&) {}},
      // The cache's clock behind the servers': its entry outlives the token.
      {"expired@vesk.io", &identity_.tokens,
       [&](const host::identity::UserModel&) {
         identity_.clock.advance(host::identity::SignedTokenService::kDefaultTtl + std::chrono::minutes(1));
       }},
  };
  const auto config = settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    const auto record = google_record({{"email", c.email}, {"email_verified", true}});
    auto before = mapper(config, true, {}, nullptr, c.kept_with);
    const std::string old_bearer(*before.mint_headers(record).find("Authorization"));
    const auto user = identity_.users.get_user_by_identifier(identity_.client_key, c.email);
    ASSERT_TRUE(user);
    const std::string key = VeskTokenMapper::build_cache_key(*user);
    ASSERT_TRUE(cache_->get(key));
    c.cut_off(*user);
    EXPECT_THROW((void)identity_.tokens.verify_token_and_get_user_id(identity_.client_key, old_bearer.substr(7)),
                 host::UnauthorizedException);

    auto after = mapper(config);
    expect_fresh_token_kept(after, record, old_bearer, user->id, key);
    (void)cache_->remove(key);
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, KeptTokenTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vesk::mcp_sign_in
