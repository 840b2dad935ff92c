#include "http/user_agent.hpp"

#include "fakes/fake_server.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::http {
namespace {

using fakes::RecordedRequest;
using fakes::Reply;

// Services such as GitHub refuse a call without a User-Agent, so every call
// carries one: the setting's, else the program's own, unless the request
// names its own.
TEST(UserAgent, EveryCallCarriesTheSettingsOrTheProgramsUnlessTheRequestNamesItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::optional<std::string> own;
    std::string expected;
  };
  const Case kCases[]{
      {"no setting", std::nullopt, std::nullopt, "vesk-connectors/1.0.0"},
      {"an empty setting", "", std::nullopt, "vesk-connectors/1.0.0"},
      {"a setting", "acme-proxy/2 (ops@example.com)", std::nullopt, "acme-proxy/2 (ops@example.com)"},
      {"the request's own without a setting", std::nullopt, "plugin/3", "plugin/3"},
      {"the request's own over a setting", "acme-proxy/2", "plugin/3", "plugin/3"},
  };
  EXPECT_EQ(default_user_agent(), "vesk-connectors/1.0.0");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fakes::FakeServer server;
    // A redirect is a second request: it must carry the header too.
    server.on("GET", "/start", Reply::redirect("/end"));
    server.on("GET", "/end", Reply::text("ok"));
    std::map<std::string, std::string> settings;
    if (c.setting) settings["VESK_USER_AGENT"] = *c.setting;
    auto client = make_http_client(host::ConfigService(settings, false));
    Request request{.url = server.base_url() + "/start", .follow_redirects = true};
    if (c.own) request.headers.add("user-agent", *c.own);

    EXPECT_EQ(client->perform(request).status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& r : requests) {
      int count = 0;
      for (const auto& [name, value] : r.headers) count += name == "User-Agent" || name == "user-agent";
      EXPECT_EQ(count, 1) << r.path << ": one User-Agent header";
      EXPECT_EQ(r.header("User-Agent"), c.expected) << r.path;
    }
  }
}

TEST(UserAgent, ASettingThatCannotBeSentFailsAtConstructionNamingIt) {
  for (const char* value : {"agent\r\nX-Admin: yes", "agent\n", "agent\x7f"}) {
    const host::ConfigService config({{"VESK_USER_AGENT", value}}, false);
    try {
      (void)make_http_client(config);
      ADD_FAILURE() << "accepted " << value;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("VESK_USER_AGENT"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vesk::http
