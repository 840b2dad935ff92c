#include "common/caller.hpp"
#include "handler/api_key/api_key.hpp"
#include "handler/header.hpp"
#include "host/errors.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_owner.hpp"
#include "host/runtime/work_context.hpp"
#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vesk::common {
namespace {

TEST(CallerResolver, ResolvesClientThenUser) {
  testing::HostServices host;
  const auto created = host.clients.create_client("app");
  const auto other = host.clients.create_client("other");
  host::identity::UserModel user;
  user.id = host::crypto::random_uuid();
  user.identifier = "jane";
  user.client_id = created.client.id;
  const std::string token = host.tokens.create_token(user).token;
  const CallerResolver resolver(host.clients, host.tokens);

  enum class Outcome { kResolved, kInvalidClient, kUnauthorized };
  struct Case {
    const char* name;
    std::string api_key;
    std::optional<std::string> authorization;
    Outcome outcome;
  };
  const Case kCases[] = {
      {"key and bearer token", created.api_key, "Bearer " + token, Outcome::kResolved},
      {"unknown key wins over a missing token", "vsk_nobody.secret", std::nullopt, Outcome::kInvalidClient},
      {"missing key", "", "Bearer " + token, Outcome::kInvalidClient},
      {"no authorization", created.api_key, std::nullopt, Outcome::kUnauthorized},
      {"lower-case scheme", created.api_key, "bearer " + token, Outcome::kUnauthorized},
      {"empty token goes to the token service", created.api_key, std::string("Bearer "), Outcome::kUnauthorized},
      {"nothing is trimmed", created.api_key, "Bearer  " + token, Outcome::kUnauthorized},
      {"token of another client's user", other.api_key, "Bearer " + token, Outcome::kUnauthorized},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    handler::ExposedDefaultHeaders headers;
    headers.x_api_key = c.api_key;
    headers.authorization = c.authorization;
    // The key check verified the key alone; only a verified user earns a
    // user's part of its share. The check tells the request whom it
    // verified and changes no context where it stands: the route's context,
    // opened as the endpoint opens it, follows the request's record, so the
    // rest of the route's work counts against the user.
    const auto key_alone = host::runtime::MemoryBudget::owner_of(c.api_key, "");
    headers.verified_owner = std::make_shared<host::runtime::VerifiedOwner>();
    headers.verified_owner->verified(key_alone);
    std::optional<host::runtime::ContextScope> route(
        host::runtime::current_context().counted_under(key_alone).following(headers.verified_owner));
    try {
      const Caller caller = resolver.caller(headers);
      const auto& client = caller.client();
      const auto& user_id = caller.user_id();
      EXPECT_EQ(c.outcome, Outcome::kResolved);
      EXPECT_EQ(client.id, created.client.id);
      EXPECT_EQ(user_id, user.id);
      EXPECT_EQ(headers.verified_owner->owner(), host::runtime::MemoryBudget::owner_of(c.api_key, user.id));
      EXPECT_NE(headers.verified_owner->owner()->user, 0u);
      EXPECT_EQ(resolver.resolve_user(headers).memory_owner, host::runtime::MemoryBudget::owner_of(c.api_key, user.id));
      EXPECT_EQ(host::runtime::current_memory_owner(), host::runtime::MemoryBudget::owner_of(c.api_key, user.id));
      // A narrower scope counted under an owner of its own keeps it.
      const host::runtime::ContextScope own(host::runtime::current_context().counted_under(key_alone));
      EXPECT_EQ(host::runtime::current_memory_owner(), key_alone);
    } catch (const host::InvalidClientException& error) {
      EXPECT_EQ(headers.verified_owner->owner(), key_alone);
      EXPECT_EQ(c.outcome, Outcome::kInvalidClient);
      EXPECT_EQ(error.message(), "Not a valid client (are you using a master key?)");
    } catch (const host::UnauthorizedException&) {
      EXPECT_EQ(c.outcome, Outcome::kUnauthorized);
      EXPECT_EQ(headers.verified_owner->owner(), key_alone);
      EXPECT_EQ(host::runtime::current_memory_owner(), key_alone);
    }
    // Once the route's context ends, nothing of it stays on the thread.
    route.reset();
    EXPECT_EQ(host::runtime::current_memory_owner(), host::runtime::MemoryOwner{});
    EXPECT_EQ(host::runtime::verified_owner_here(), nullptr);
  }
}

// Counts the client-row reads a request causes.
class CountingClients final : public host::identity::ClientAwareService {
 public:
  explicit CountingClients(const host::identity::ClientAwareService& inner) : inner_(inner) {}
  std::optional<host::identity::ClientModel> get_client_by_api_key(std::string_view api_key) const override {
    ++reads;
    return inner_.get_client_by_api_key(api_key);
  }
  mutable int reads = 0;

 private:
  const host::identity::ClientAwareService& inner_;
};

TEST(CallerResolver, ReadsTheClientOnceAndOnlyWhenAsked) {
  testing::HostServices host;
  const auto created = host.clients.create_client("app");
  host::identity::UserModel user;
  user.id = host::crypto::random_uuid();
  user.identifier = "ada";
  user.client_id = created.client.id;
  const CountingClients clients(host.clients);
  const CallerResolver resolver(clients, host.tokens);
  handler::ExposedDefaultHeaders headers;
  headers.x_api_key = created.api_key;
  headers.authorization = "Bearer " + host.tokens.create_token(user).token;
  headers.x_vesk_integration = "work";

  const Caller caller = resolver.caller(headers);
  EXPECT_EQ(clients.reads, 0) << "nothing is looked up before an operation asks";
  EXPECT_FALSE(caller.is_master_key());
  EXPECT_EQ(caller.client().id, created.client.id);
  EXPECT_EQ(caller.user_id(), user.id);
  EXPECT_EQ(caller.client().name, "app");
  EXPECT_EQ(caller.integration(), std::optional<std::string>("work"));
  EXPECT_EQ(clients.reads, 1) << "key check, client and token check share one read";
}

TEST(CallerResolver, UsesTheClientTheKeyCheckReadOnlyForThatKey) {
  testing::HostServices host;
  const auto created = host.clients.create_client("app");
  const auto other = host.clients.create_client("other");
  host::identity::UserModel user;
  user.id = host::crypto::random_uuid();
  user.identifier = "ada";
  user.client_id = created.client.id;
  const CountingClients clients(host.clients);
  const CallerResolver resolver(clients, host.tokens);

  struct Case {
    const char* name;
    std::string checked_key;
    int reads;
  };
  const Case kCases[] = {
      {"the request's own key was checked", created.api_key, 0},
      // Never trusted for another key (say a second X-Api-Key header): read again.
      {"another key was checked", other.api_key, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clients.reads = 0;
    handler::ExposedDefaultHeaders headers;
    headers.x_api_key = created.api_key;
    headers.authorization = "Bearer " + host.tokens.create_token(user).token;
    const auto& checked = c.checked_key == created.api_key ? created.client : other.client;
    headers.verified_client = std::make_shared<const handler::VerifiedClient>(handler::VerifiedClient{c.checked_key, checked});
    const Caller caller = resolver.caller(headers);
    EXPECT_EQ(caller.client().id, created.client.id);
    EXPECT_EQ(caller.user_id(), user.id);
    EXPECT_EQ(clients.reads, c.reads);
  }
}

TEST(CallerResolver, MasterKeysAreNoClientAndAreRefusedWhereAUserIsNeeded) {
  testing::HostServices host;
  const CallerResolver resolver(host.clients, host.tokens);
  ::setenv("VESK_WHITELISTED_KEYS", "master-1, master-2", 1);
  handler::ExposedDefaultHeaders headers;
  headers.x_api_key = "master-2";
  const Caller master = resolver.caller(headers);
  EXPECT_TRUE(master.is_master_key());
  EXPECT_THROW((void)master.client(), host::InvalidClientException);
  try {
    refuse_master_key(master);
    ADD_FAILURE() << "a master key passed";
  } catch (const host::UnauthorizedException& error) {
    EXPECT_EQ(error.message(),
              "Master key not allowed for this module. Please use a valid client key.It usually starts with `vsk_`.");
  }
  headers.x_api_key = "vsk_nobody.secret";
  EXPECT_FALSE(resolver.caller(headers).is_master_key());
  EXPECT_NO_THROW(refuse_master_key(resolver.caller(headers)));
  ::unsetenv("VESK_WHITELISTED_KEYS");
}

}  // namespace
}  // namespace vesk::common
