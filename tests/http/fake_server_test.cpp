#include "fakes/fake_server.hpp"

#include "http/curl_client.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vesk::fakes {
namespace {

class FakeServerTest : public ::testing::Test {
 protected:
  http::Response get(std::string_view path, std::string method = "GET") {
    return client.perform({.method = std::move(method), .url = server.base_url() + std::string(path)});
  }

  FakeServer server;
  http::CurlClient client;
};

TEST_F(FakeServerTest, RoutesMatchByMethodAndPathWithTheLatestWinning) {
  server.on("GET", "/a", Reply::text("first"));
  server.on_regex("*", "/repos/([^/]+)/([^/]+)", [](const RecordedRequest& r) {
    return Reply::text(r.method + " " + r.matches.at(1) + "|" + r.matches.at(2));
  });
  server.on("POST", "/a", Reply::text("post"));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  constexpr Case kCases[]{
      {"GET", "/a", 200, "first"},
      {"POST", "/a", 200, "post"},
      {"DELETE", "/repos/o%20x/r", 200, "DELETE o x|r"},
      {"GET", "/repos/o/r/extra", 404, R"({"detail":"no fake route for GET /repos/o/r/extra"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const http::Response response = get(c.path, c.method);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  server.on("GET", "/a", Reply::text("override"));
  EXPECT_EQ(get("/a").body, "override");
  // Unmatched requests are recorded too.
  EXPECT_EQ(server.request_count(), 5u);
}

TEST_F(FakeServerTest, RepliesCarryStatusHeadersAndContentType) {
  server.on("GET", "/j", Reply::json(json::Object{{"x", 1}}, 201).with_header("X-Rate", "5"));
  server.on("GET", "/t", Reply::text("<p>", 202).with_header("Content-Type", "text/html"));
  const http::Response j = get("/j");
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.header("Content-Type"), "application/json");
  EXPECT_EQ(j.header("X-Rate"), "5");
  const http::Response t = get("/t");
  EXPECT_EQ(t.status, 202);
  EXPECT_EQ(t.headers.get_all("Content-Type"), (std::vector<std::string>{"text/html"}));
}

TEST_F(FakeServerTest, WaitForRequestsWakesOnArrivalAndGivesUpAtItsDeadline) {
  server.on("GET", "/w", Reply::text("ok"));
  EXPECT_FALSE(server.wait_for_requests(1, std::chrono::milliseconds(20)));
  std::thread caller([this] {
    for (int i = 0; i < 3; ++i) (void)get("/w");
  });
  EXPECT_TRUE(server.wait_for_requests(3));
  caller.join();
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FakeServerRoutes, BadPatternIsRejectedWhenRegistered) {
  FakeServer server;
  EXPECT_THROW(server.on_regex("GET", "/(unclosed", [](const RecordedRequest&) { return Reply{}; }),
               std::invalid_argument);
}

}  // namespace
}  // namespace vesk::fakes
