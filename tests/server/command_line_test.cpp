#include "server/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

Command parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(CommandLineTest, KnownCommandsParseToTheirValues) {
  struct Case {
    std::vector<std::string> args;
    Command expected;
  };
  const Case cases[] = {
      {{"serve"}, ServeCommand{}},
      {{"serve", "--host", "0.0.0.0", "--port", "9000"}, ServeCommand{"0.0.0.0", 9000}},
      {{"serve", "--port=0"}, ServeCommand{std::nullopt, 0}},
      {{"serve", "--port", "65535", "--host=::1"}, ServeCommand{"::1", 65535}},
      {{"worker"}, WorkerCommand{}},
      {{"admin", "create-client", "reporting"}, CreateClientCommand{"reporting"}},
      {{"admin", "create-client", "two words"}, CreateClientCommand{"two words"}},
      {{"admin", "create-user", "alice"}, CreateUserCommand{"alice", std::nullopt}},
      {{"admin", "create-user", "alice", "--email", "a@example.com"}, CreateUserCommand{"alice", "a@example.com"}},
      {{"admin", "create-user", "--email=a@example.com", "alice"}, CreateUserCommand{"alice", "a@example.com"}},
      {{"admin", "create-token", "u-1"}, CreateTokenCommand{"u-1", std::nullopt}},
      {{"admin", "create-token", "u-1", "--ttl", "3600"}, CreateTokenCommand{"u-1", 3600s}},
      {{"admin", "delete-user", "u-1"}, DeleteUserCommand{"u-1"}},
      {{"admin", "revoke-tokens", "u-1"}, RevokeTokensCommand{"u-1"}},
      {{"admin", "routes", "github"}, RoutesCommand{"github"}},
      {{"admin", "forget-unreadable-credentials"}, ForgetUnreadableCredentialsCommand{}},
      {{"admin", "forget-unreadable-credentials", "--confirm", "0123456789abcdef"},
       ForgetUnreadableCredentialsCommand{"0123456789abcdef"}},
      {{"admin", "forget-unreadable-credentials", "--confirm=0123456789ABCDEF"},
       ForgetUnreadableCredentialsCommand{"0123456789abcdef"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse(c.args), c.expected);
  }
}

TEST(CommandLineTest, AnythingElseIsAUsageErrorSayingWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  };
  const Case cases[] = {
      {{}, "a command is needed"},
      {{"serv"}, "unknown command \"serv\""},
      {{"--port", "80"}, "unknown command \"--port\""},
      {{"serve", "--verbose"}, "unknown option --verbose"},
      {{"serve", "--port"}, "--port needs a value"},
      {{"serve", "--port", "http"}, "\"http\""},
      {{"serve", "--port", "65536"}, "from 0 to 65535"},
      {{"serve", "--port", "-1"}, "from 0 to 65535"},
      {{"serve", "--port", "80x"}, "\"80x\""},
      {{"serve", "--port", ""}, "--port needs an integer"},
      {{"serve", "--port", "80", "--port", "81"}, "more than once"},
      {{"serve", "--host="}, "--host must not be empty"},
      {{"admin", "forget-unreadable-credentials", "--confirm"}, "--confirm needs a value"},
      // A count, as an earlier release confirmed with, names no set.
      {{"admin", "forget-unreadable-credentials", "--confirm", "65"}, "--confirm needs the token the listing printed"},
      {{"admin", "forget-unreadable-credentials", "--confirm", "0123456789abcdeg"}, "\"0123456789abcdeg\""},
      {{"admin", "forget-unreadable-credentials", "--confirm", "0123456789abcdef0"}, "16 hexadecimal digits"},
      {{"admin", "forget-unreadable-credentials", "now"}, "unexpected argument \"now\""},
      {{"serve", "extra"}, "unexpected argument \"extra\""},
      {{"worker", "now"}, "unexpected argument \"now\""},
      {{"worker", "--port", "1"}, "unknown option --port"},
      {{"admin"}, "admin needs a sub-command"},
      {{"admin", "delete-client", "x"}, "unknown admin sub-command \"delete-client\""},
      {{"admin", "create-client"}, "needs a client NAME"},
      {{"admin", "create-client", ""}, "NAME must not be empty"},
      {{"admin", "create-client", "a", "b"}, "unexpected argument \"b\""},
      {{"admin", "create-client", "a", "--email", "e"}, "unknown option --email"},
      {{"admin", "create-user", "--email", "e@x"}, "needs an IDENTIFIER"},
      {{"admin", "create-user", "alice", "--email"}, "--email needs a value"},
      {{"admin", "create-token", "u", "--ttl", "0"}, "--ttl needs an integer from 1"},
      {{"admin", "create-token", "u", "--ttl", "1.5"}, "\"1.5\""},
      {{"admin", "create-token", "u", "--ttl", "99999999999999999999"}, "--ttl needs an integer"},
      {{"admin", "create-token"}, "needs a USER_ID"},
      {{"admin", "routes"}, "needs a PLUGIN name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    try {
      (void)parse(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vesk::server
