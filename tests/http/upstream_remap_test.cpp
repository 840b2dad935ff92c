#include "http/upstream_remap.hpp"

#include "fakes/fake_server.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vesk::http {
namespace {

TEST(UpstreamRemap, RewritesSchemeHostAndPortOfMatchingHostsOnly) {
  struct Case {
    const char* name;
    const char* setting;
    const char* url;
    const char* expected;
  };
  constexpr Case kCases[]{
      {"host match keeps path, query and fragment", "api.github.com=http://127.0.0.1:18080",
       "https://api.github.com/repos/a/b?per_page=1#x", "http://127.0.0.1:18080/repos/a/b?per_page=1#x"},
      {"host compared without case", "API.GitHub.com=http://127.0.0.1:18080", "https://api.GITHUB.com/x",
       "http://127.0.0.1:18080/x"},
      {"other host untouched", "api.github.com=http://127.0.0.1:18080", "https://uploads.github.com/x",
       "https://uploads.github.com/x"},
      {"subdomain is another host", "github.com=http://127.0.0.1:18080", "https://api.github.com/x",
       "https://api.github.com/x"},
      {"base path becomes a prefix", "api.github.com=http://127.0.0.1:18080/gh/", "https://api.github.com/repos?x=1",
       "http://127.0.0.1:18080/gh/repos?x=1"},
      {"prefix on an empty path", "api.github.com=http://127.0.0.1:18080/gh", "https://api.github.com",
       "http://127.0.0.1:18080/gh"},
      {"explicit port replaced", "api.github.com=http://127.0.0.1:18080", "https://api.github.com:8443/x",
       "http://127.0.0.1:18080/x"},
      {"base without port uses its scheme's default", "api.github.com=https://ghe.example.com",
       "http://api.github.com:81/x", "https://ghe.example.com/x"},
      {"second of several pairs", " a.example.com=http://127.0.0.1:1 , b.example.com=http://127.0.0.1:2 ,",
       "https://b.example.com/y", "http://127.0.0.1:2/y"},
      {"empty setting", "", "https://api.github.com/x", "https://api.github.com/x"},
      {"unparsable URL passed through", "api.github.com=http://127.0.0.1:1", "not a url", "not a url"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpstreamRemap::parse(c.setting).apply(c.url), c.expected);
  }
}

TEST(UpstreamRemap, BadPairsFailNamingTheSettingWithoutTheBaseUrl) {
  struct Case {
    const char* setting;
    const char* mentions;
  };
  constexpr Case kCases[]{
      {"api.github.com", "entry 1"},
      {"=http://127.0.0.1:1", "entry 1"},
      {"a.example.com=http://127.0.0.1:1,api.github.com=ftp://SECRET@x", "api.github.com"},
      {"api.github.com=not a url SECRET", "api.github.com"},
      {"api.github.com=http://127.0.0.1:1/?token=SECRET", "api.github.com"},
      {"api.github.com=http:///SECRET", "api.github.com"},
      {"api.github.com/x=http://127.0.0.1:1", "entry 1"},
      {"api.github.com=http://127.0.0.1:1,API.github.com=http://127.0.0.1:2", "repeats"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    try {
      (void)UpstreamRemap::parse(c.setting);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("VESK_UPSTREAM_REMAP"), std::string::npos) << message;
      EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
  }
}

TEST(MakeHttpClient, AppliesTheRemapSettingToCallsAndLinks) {
  fakes::FakeServer server;
  server.on("GET", "/ping", fakes::Reply::text("pong"));
  const host::ConfigService config({{"VESK_UPSTREAM_REMAP", server.remap_entry("api.example.com")}}, false);
  auto client = make_http_client(config);

  EXPECT_EQ(client->remap_url("https://api.example.com/file?x=1"), server.base_url() + "/file?x=1");
  const Response response = client->perform({.url = "https://api.example.com/ping"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "pong");
}

TEST(MakeHttpClient, MalformedRemapFailsAtConstruction) {
  const host::ConfigService config({{"VESK_UPSTREAM_REMAP", "api.example.com"}}, false);
  EXPECT_THROW((void)make_http_client(config), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::http
