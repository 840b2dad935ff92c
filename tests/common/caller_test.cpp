#include "common/caller.hpp"
#include "handler/header.hpp"
#include "host/errors.hpp"
#include "host_fixture.hpp"

#include <gtest/gtest.h>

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
    try {
      const Caller caller = resolver.caller(headers);
      const auto& client = caller.client();
      const auto& user_id = caller.user_id();
      EXPECT_EQ(c.outcome, Outcome::kResolved);
      EXPECT_EQ(client.id, created.client.id);
      EXPECT_EQ(user_id, user.id);
    } catch (const host::InvalidClientException& error) {
      EXPECT_EQ(c.outcome, Outcome::kInvalidClient);
      EXPECT_EQ(error.message(), "Not a valid client (are you using a master key?)");
    } catch (const host::UnauthorizedException&) {
      EXPECT_EQ(c.outcome, Outcome::kUnauthorized);
    }
  }
}

}  // namespace
}  // namespace vesk::common
