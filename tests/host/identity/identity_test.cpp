#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/random.hpp"
#include "host/crypto/secret_key.hpp"
#include "host/errors.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/token_service.hpp"
#include "host/identity/user_service.hpp"
#include "host/store/test_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

namespace vesk::host::identity {
namespace {

using store::Backend;
using store::testing::ManualClock;
using store::testing::TestStore;

class IdentityTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgresql && !store::testing::postgres_url()) {
      GTEST_SKIP() << "VESK_TEST_DATABASE_URL is not set";
    }
    store_ = std::make_unique<TestStore>(GetParam());
    database_ = store_->open();
    clients_ = std::make_unique<SqlClientService>(*database_, clock_.clock());
    users_ = std::make_unique<SqlUserService>(*database_, *clients_, clock_.clock());
    tokens_ = std::make_unique<SignedTokenService>(*clients_, signing_key_, clock_.clock(),
                                                   SignedTokenService::kDefaultTtl, users_.get());
  }

  // A token holding `payload` as its claims' text, signed as the service signs.
  [[nodiscard]] std::string signed_token(std::string_view payload) const {
    const std::string encoded = crypto::base64url_encode(payload);
    return encoded + "." + crypto::base64url_encode(crypto::hmac_sha256(signing_key_, "vesk-user-token-v1." + encoded));
  }

  // Every text stored for clients, joined: what someone reading the table sees.
  [[nodiscard]] std::string raw_clients_table() const {
    std::string all;
    for (const auto& row : database_->query("SELECT id, name, key_id, key_salt, key_hash FROM clients")) {
      for (std::size_t i = 0; i < row.size(); ++i) all += row.text(i) + "|";
    }
    return all;
  }

  static void expect_unauthorized(const std::function<void()>& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const UnauthorizedException& e) {
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.status_code(), 401);
    }
  }

  ManualClock clock_;
  const std::string signing_key_ = crypto::random_bytes(32);
  std::unique_ptr<TestStore> store_;
  std::unique_ptr<store::Database> database_;
  std::unique_ptr<SqlClientService> clients_;
  std::unique_ptr<SqlUserService> users_;
  std::unique_ptr<SignedTokenService> tokens_;
};

TEST_P(IdentityTest, ApiKeyFindsItsClientAndIsNeverStoredInClear) {
  const auto created = clients_->create_client("reporting", true);
  const auto other = clients_->create_client("other");
  EXPECT_EQ(created.client.created_at, clock_.now());
  EXPECT_EQ(clients_->get_client_by_api_key(created.api_key), created.client);
  EXPECT_TRUE(clients_->get_client_by_api_key(created.api_key)->can_get_integrations);
  EXPECT_FALSE(clients_->get_client_by_api_key(other.api_key)->can_get_integrations);
  EXPECT_TRUE(clients_->is_api_key_valid(created.api_key));
  EXPECT_EQ(created.api_key.find(':'), std::string::npos);

  const std::string key = created.api_key;
  const std::string secret = key.substr(key.find('.') + 1);
  const std::string table = raw_clients_table();
  EXPECT_EQ(table.find(key), std::string::npos);
  EXPECT_EQ(table.find(secret), std::string::npos);

  auto altered = [&](std::size_t at) {
    std::string k = key;
    k[at] = k[at] == 'A' ? 'B' : 'A';
    return k;
  };
  const std::string kRefused[] = {
      "",
      altered(key.size() - 1),                                // wrong secret
      altered(6),                                             // unknown key id
      other.api_key.substr(0, 17) + secret,                   // another client's id with this secret
      key.substr(0, 17) + other.api_key.substr(17),           // this id with another client's secret
      key.substr(0, key.size() - 1),                          // truncated
      key + ":user-token",                                    // key joined with a token
      "Bearer " + key,
  };
  for (const auto& k : kRefused) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(clients_->get_client_by_api_key(k));
    EXPECT_FALSE(clients_->is_api_key_valid(k));
  }
  EXPECT_THROW((void)clients_->create_client(""), BadRequestException);
}

TEST_P(IdentityTest, UsersAreScopedToTheirClient) {
  const auto a = clients_->create_client("a");
  const auto b = clients_->create_client("b");
  const auto alice = users_->create_user(a.api_key, "alice@example.org", "alice@example.org");
  EXPECT_EQ(alice.client_id, a.client.id);
  EXPECT_EQ(alice.email, "alice@example.org");

  EXPECT_EQ(users_->get_user_by_identifier(a.api_key, "alice@example.org"), alice);
  EXPECT_FALSE(users_->get_user_by_identifier(b.api_key, "alice@example.org"));
  EXPECT_FALSE(users_->get_user_by_identifier(a.api_key, "bob@example.org"));
  EXPECT_EQ(users_->get_user(alice.id), alice);
  EXPECT_EQ(users_->get_user(a.api_key, alice.id), alice);
  EXPECT_THROW((void)users_->get_user(b.api_key, alice.id), NotFoundException);
  EXPECT_THROW((void)users_->get_user(crypto::random_uuid()), NotFoundException);

  // The identifier is unique within a client, not across clients.
  EXPECT_THROW((void)users_->create_user(a.api_key, "alice@example.org"), UserAlreadyExistsException);
  const auto alice_at_b = users_->create_user(b.api_key, "alice@example.org");
  EXPECT_NE(alice_at_b.id, alice.id);
  EXPECT_FALSE(alice_at_b.email);

  // Users of no client: unique among themselves, readable by id with any client key.
  const auto operator_user = users_->create_user(std::nullopt, "ops");
  EXPECT_FALSE(operator_user.client_id);
  EXPECT_THROW((void)users_->create_user(std::nullopt, "ops"), UserAlreadyExistsException);
  EXPECT_EQ(users_->get_user(b.api_key, operator_user.id), operator_user);
  EXPECT_FALSE(users_->get_user_by_identifier(a.api_key, "ops"));

  EXPECT_THROW((void)users_->create_user(a.api_key, ""), BadRequestException);
  const std::string kBadKey = "vsk_not-a-key";
  EXPECT_THROW((void)users_->create_user(kBadKey, "x"), InvalidClientException);
  EXPECT_THROW((void)users_->get_user_by_identifier(kBadKey, "alice@example.org"), InvalidClientException);
  EXPECT_THROW((void)users_->get_user(kBadKey, alice.id), InvalidClientException);
}

TEST_P(IdentityTest, TokenVerifiesToItsUserUntilItExpires) {
  const auto client = clients_->create_client("c");
  const auto user = users_->create_user(client.api_key, "u");
  const auto token = tokens_->create_token(user, std::chrono::seconds(60));
  EXPECT_EQ(token.expires_at, clock_.now() + std::chrono::seconds(60));
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(client.api_key, token.token), user.id);
  EXPECT_EQ(token.token.find(':'), std::string::npos);

  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(client.api_key, token.token), user.id);
  clock_.advance(std::chrono::seconds(1));
  expect_unauthorized([&] { (void)tokens_->verify_token_and_get_user_id(client.api_key, token.token); },
                      "Token expired.");

  const auto default_ttl = tokens_->create_token(user);
  EXPECT_EQ(default_ttl.expires_at, clock_.now() + SignedTokenService::kDefaultTtl);
  EXPECT_THROW((void)tokens_->create_token(user, std::chrono::seconds(0)), BadRequestException);
}

TEST_P(IdentityTest, ForgedTamperedAndForeignTokensAreRefused) {
  const auto client = clients_->create_client("c");
  const auto other_client = clients_->create_client("other");
  const auto user = users_->create_user(client.api_key, "u");
  const auto other_user = users_->create_user(other_client.api_key, "v");
  const std::string token = tokens_->create_token(user).token;
  const std::string other_token = tokens_->create_token(other_user).token;
  const auto dot = token.find('.');

  // A payload rewritten to another user, signed with a guessed key.
  const SignedTokenService forger(*clients_, crypto::random_bytes(32), clock_.clock());
  auto altered = [&](std::size_t at) {
    std::string t = token;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  struct Case {
    const char* name;
    std::string api_key;
    std::string token;
  };
  const Case kCases[] = {
      {"payload edited", client.api_key, altered(3)},
      {"signature edited", client.api_key, altered(token.size() - 2)},
      {"payload of another token", client.api_key, other_token.substr(0, other_token.find('.')) + token.substr(dot)},
      {"signed with another key", client.api_key, forger.create_token(user).token},
      {"no signature", client.api_key, token.substr(0, dot)},
      {"empty", client.api_key, ""},
      {"with the Bearer prefix", client.api_key, "Bearer " + token},
      {"leading space", client.api_key, " " + token},
      {"another client's key", other_client.api_key, token},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_unauthorized([&] { (void)tokens_->verify_token_and_get_user_id(c.api_key, c.token); }, "Invalid token.");
  }
  EXPECT_THROW((void)tokens_->verify_token_and_get_user_id("vsk_unknown", token), InvalidClientException);
}

// The claims are read alike however their text is spelled: as this server writes
// them, or in any other JSON form a signer could have used.
TEST_P(IdentityTest, ClaimsReadTheSameInEverySpelling) {
  const auto client = clients_->create_client("c");
  const auto other_client = clients_->create_client("other");
  const auto user = users_->create_user(client.api_key, "u");
  const auto ops = users_->create_user(std::nullopt, "ops");
  EXPECT_EQ(users_->revoke_tokens(ops.id), 1);  // generation 1
  const auto seconds = [](auto time) {
    return std::to_string(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
  };
  const std::string exp = seconds(clock_.now() + std::chrono::hours(1));
  const std::string now = seconds(clock_.now());
  const std::string u = user.id;
  const std::string c = client.client.id;
  char escaped_first[8];
  std::snprintf(escaped_first, sizeof(escaped_first), "\\u%04x", static_cast<unsigned>(u[0]));
  const std::string kInvalid = "Invalid token.";
  struct Case {
    const char* name;
    std::string payload;
    std::string expected;  // the user id, or the refusal's message
  };
  const Case kCases[] = {
      {"as written here", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":0,"exp":)" + exp + "}", u},
      {"no client, a raised generation", R"({"sub":")" + ops.id + R"(","cid":null,"gen":1,"exp":)" + exp + "}",
       ops.id},
      {"spaces", R"({ "sub" : ")" + u + R"(", "cid" : ")" + c + R"(", "gen" : 0, "exp" : )" + exp + " }", u},
      {"keys reordered", R"({"exp":)" + exp + R"(,"gen":0,"cid":")" + c + R"(","sub":")" + u + R"("})", u},
      {"no generation (older tokens)", R"({"sub":")" + u + R"(","cid":")" + c + R"(","exp":)" + exp + "}", u},
      {"no client key", R"({"sub":")" + u + R"(","gen":0,"exp":)" + exp + "}", u},
      {"an escape spelling the id", R"({"sub":")" + std::string(escaped_first) + u.substr(1) + R"(","cid":")" + c +
                                        R"(","gen":0,"exp":)" + exp + "}",
       u},
      {"an escape changing the id", R"({"sub":")" + u + R"(\n","cid":")" + c + R"(","gen":0,"exp":)" + exp + "}",
       kInvalid},
      {"numbers with a fraction", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":0.0,"exp":)" + exp + ".0}", u},
      {"leading zero", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":00,"exp":)" + exp + "}", kInvalid},
      {"negative generation", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":-1,"exp":)" + exp + "}", kInvalid},
      {"generation past any int", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":99999999999999999999,"exp":)" +
                                      exp + "}",
       kInvalid},
      {"another client's id", R"({"sub":")" + u + R"(","cid":")" + other_client.client.id + R"(","gen":0,"exp":)" +
                                  exp + "}",
       kInvalid},
      {"stale generation", R"({"sub":")" + ops.id + R"(","cid":null,"gen":0,"exp":)" + exp + "}", kInvalid},
      {"expiring now", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":0,"exp":)" + now + "}", "Token expired."},
      {"trailing text", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":0,"exp":)" + exp + "}x", kInvalid},
      {"cut short", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":0,"exp":)" + exp, kInvalid},
      {"no expiry", R"({"sub":")" + u + R"(","cid":")" + c + R"(","gen":0})", kInvalid},
      {"user id not a string", R"({"sub":7,"cid":")" + c + R"(","gen":0,"exp":)" + exp + "}", kInvalid},
      {"not UTF-8", R"({"sub":")" + u + "\xff" + R"(","cid":")" + c + R"(","gen":0,"exp":)" + exp + "}", kInvalid},
      {"not JSON", "sub=" + u, kInvalid},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string token = signed_token(k.payload);
    if (k.expected == kInvalid || k.expected == "Token expired.") {
      expect_unauthorized([&] { (void)tokens_->verify_token_and_get_user_id(client.api_key, token); }, k.expected);
    } else {
      EXPECT_EQ(tokens_->verify_token_and_get_user_id(client.api_key, token), k.expected);
    }
  }
}

TEST_P(IdentityTest, TokensOfUsersWithoutClientWorkWithAnyClientKey) {
  const auto a = clients_->create_client("a");
  const auto b = clients_->create_client("b");
  const auto ops = users_->create_user(std::nullopt, "ops");
  const auto token = tokens_->create_token(ops).token;
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(a.api_key, token), ops.id);
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(b.api_key, token), ops.id);
}

TEST_P(IdentityTest, GeneratedSigningKeyIsPrivateAndSharedAcrossRestarts) {
  TestStore keys(Backend::kSqlite);  // only for its temporary directory
  const ConfigService config({{"VESK_DATA_DIR", keys.directory().string()}}, false);
  const auto client = clients_->create_client("c");
  const auto user = users_->create_user(client.api_key, "u");

  const auto first = SignedTokenService::from_settings(config, *clients_, *users_, clock_.clock());
  const auto second = SignedTokenService::from_settings(config, *clients_, *users_, clock_.clock());
  EXPECT_EQ(second.verify_token_and_get_user_id(client.api_key, first.create_token(user).token), user.id);
  struct stat st {};
  ASSERT_EQ(::stat((keys.directory() / "token-signing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const std::string key = crypto::base64_encode(crypto::random_bytes(32));
  const auto from_setting = SignedTokenService::from_settings(
      ConfigService({{"VESK_TOKEN_SIGNING_KEY", key}, {"VESK_DATABASE_URL", "postgresql://db/x"}}, false), *clients_,
      *users_, clock_.clock());
  expect_unauthorized(
      [&] { (void)from_setting.verify_token_and_get_user_id(client.api_key, first.create_token(user).token); },
      "Invalid token.");
  try {
    (void)SignedTokenService::from_settings(ConfigService({{"VESK_DATABASE_URL", "postgresql://db/x"}}, false),
                                            *clients_, *users_);
    ADD_FAILURE() << "a distributed deployment must share one signing key";
  } catch (const crypto::KeyConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("VESK_TOKEN_SIGNING_KEY"), std::string::npos);
  }
}

TEST_P(IdentityTest, TokensStopWorkingOnceTheirUserIsRevokedOrDeleted) {
  const auto client = clients_->create_client("c");
  const auto user = users_->create_user(client.api_key, "u");
  const auto kept = users_->create_user(client.api_key, "kept");
  const auto old_token = tokens_->create_token(user).token;
  const auto kept_token = tokens_->create_token(kept).token;
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(client.api_key, old_token), user.id);

  // Revoking: tokens made before stop working once the brief check cache has
  // let go of the user.
  EXPECT_EQ(users_->revoke_tokens(user.id), 1);
  clock_.advance(SignedTokenService::kUserCheckTtl);
  expect_unauthorized([&] { (void)tokens_->verify_token_and_get_user_id(client.api_key, old_token); },
                      "Invalid token.");
  const auto fresh = users_->get_user(user.id);
  EXPECT_EQ(fresh.token_generation, 1);
  const auto first_new_token = tokens_->create_token(fresh).token;
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(client.api_key, first_new_token), user.id);

  // A token made after a revocation works at once, though the check cache
  // read the user's row just before; from then on those made before are
  // refused at once.
  EXPECT_EQ(users_->revoke_tokens(user.id), 2);
  const auto new_token = tokens_->create_token(users_->get_user(user.id)).token;
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(client.api_key, new_token), user.id);
  expect_unauthorized([&] { (void)tokens_->verify_token_and_get_user_id(client.api_key, first_new_token); },
                      "Invalid token.");

  // Deleting: the user's integrations go with it, and so do its tokens.
  const auto integration = [&](const std::string& user_id) {
    database_->execute(
        "INSERT INTO third_party_integrations (id, client_id, user_id, connector, user_identifier, auth_scopes, "
        "created_at, updated_at) VALUES (:id, :c, :u, 'github', 'me', '[]', 0, 0)",
        {crypto::random_uuid(), client.client.id, user_id});
  };
  integration(user.id);
  integration(kept.id);
  users_->delete_user(user.id);
  clock_.advance(SignedTokenService::kUserCheckTtl);
  expect_unauthorized([&] { (void)tokens_->verify_token_and_get_user_id(client.api_key, new_token); },
                      "Invalid token.");
  EXPECT_EQ(database_->query("SELECT id FROM third_party_integrations WHERE user_id = :u", {user.id}).size(), 0U);
  EXPECT_EQ(database_->query("SELECT id FROM third_party_integrations WHERE user_id = :u", {kept.id}).size(), 1U);
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(client.api_key, kept_token), kept.id);

  EXPECT_THROW(users_->delete_user(user.id), NotFoundException);
  EXPECT_THROW((void)users_->revoke_tokens(user.id), NotFoundException);
}

TEST_P(IdentityTest, UsersOfAStoreMadeBeforeTokenGenerationsKeepTheirTokens) {
  const auto client = clients_->create_client("c");
  // The store as the release before token generations left it.
  database_->execute("DROP TABLE credential_unused_connectors");
  database_->execute("DROP TABLE cache_entries");
  database_->execute("ALTER TABLE users DROP COLUMN token_generation");
  database_->execute("UPDATE schema_version SET version = 1");
  database_->execute("INSERT INTO users (id, client_id, identifier, created_at) VALUES ('u-old', :c, 'old', 0)",
                     {client.client.id});
  database_.reset();
  database_ = store_->open();
  clients_ = std::make_unique<SqlClientService>(*database_, clock_.clock());
  users_ = std::make_unique<SqlUserService>(*database_, *clients_, clock_.clock());
  tokens_ = std::make_unique<SignedTokenService>(*clients_, crypto::random_bytes(32), clock_.clock(),
                                                 SignedTokenService::kDefaultTtl, users_.get());

  const auto user = users_->get_user("u-old");
  EXPECT_EQ(user.token_generation, 0);
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(client.api_key, tokens_->create_token(user).token), "u-old");
}

INSTANTIATE_TEST_SUITE_P(Backends, IdentityTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql),
                         [](const auto& info) { return std::string(store::testing::backend_name(info.param)); });

}  // namespace
}  // namespace vesk::host::identity
