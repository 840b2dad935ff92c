// One request cannot starve the others: what the server asks of GitHub for
// one request, counted at the fake. Bounded fan-out (per request and per
// token), retries GitHub asks for, caps on what a request may name, page caps
// on endless listings, and no calls once the caller has hung up.

#include "fakes/call_counter.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/door.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/loopback_socket.hpp"
#include "github/plugin.hpp"
#include "github/settings.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/work_limits.hpp"
#include "http/client.hpp"
#include "fakes/test_http_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::github {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMasterKey = "gh-bounds-master";
constexpr const char* kServerToken = "gho_bounds";
constexpr int kPerRequest = 4;
constexpr int kPerToken = 6;
constexpr int kMaxPages = 5;  // of 100 items: the walks' cap is stated in items
constexpr int kMaxRepositories = 50;
constexpr int kMaxLogins = 3;


json::Value issue(int number) {
  return json::Object{{"number", number},          {"title", "Issue"},         {"user", json::Object{{"login", "ada"}}},
                      {"state", "open"},            {"labels", json::Array{}}, {"assignees", json::Array{}},
                      {"html_url", "https://github.com/octo/r"}, {"created_at", "2024-04-01T00:00:00Z"},
                      {"updated_at", "2024-04-02T00:00:00Z"}};
}

class RequestBoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    github_ = std::make_unique<fakes::FakeGithub>();
    github_->add_token(kServerToken, "vesk-bot");
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(
        "github-bounds",
        std::map<std::string, std::string>{{"VESK_UPSTREAM_REMAP", github_->remap()},
                                           {"VESK_WHITELISTED_KEYS", kMasterKey},
                                           {"GITHUB_API_KEY", kServerToken},
                                           {"VESK_FANOUT_PER_REQUEST", std::to_string(kPerRequest)},
                                           {"VESK_FANOUT_PER_CREDENTIAL", std::to_string(kPerToken)},
                                           {"VESK_MAX_ITEMS_PER_WALK", std::to_string(kMaxPages * 100)},
                                           {"VESK_MAX_REPOSITORIES_PER_REQUEST", std::to_string(kMaxRepositories)},
                                           {"VESK_MAX_LOGINS_PER_REQUEST", std::to_string(kMaxLogins)}},
        [](server::PluginList& plugins) { add_github_plugin(plugins); });
    client_ = vesk::fakes::test_http_client(host::ConfigService({}, false));
  }
  static void TearDownTestSuite() {
    client_.reset();
    server_.reset();
    github_.reset();
    host::runtime::set_work_limits(host::runtime::WorkLimits{});
    set_request_caps({});
  }

  void SetUp() override { upstream_.reset(); }

  // Every repository's issue listing answers one issue after `pause`.
  static void slow_listings(std::chrono::milliseconds pause) {
    github_->server().on_regex("GET", R"(/repos/octo/[a-z]+\d+/issues)", [pause](const fakes::RecordedRequest&) {
      upstream_.enter();
      std::this_thread::sleep_for(pause);
      upstream_.leave();
      return fakes::Reply::json(json::Array{issue(1)});
    });
  }

  static http::Response call(const std::string& path, const json::Value& body) {
    http::Request request;
    request.method = "POST";
    request.url = server_->url("/connectors/github" + path);
    request.headers.add("X-Api-Key", kMasterKey);
    request.body = http::JsonBody{body};
    request.timeout = vesk::testing::kHangGuard;
    return client_->perform(request);
  }

  // Each case names repositories of its own: none is answered from the cache.
  static json::Value search_body(int repositories, const std::string& prefix) {
    json::Array names;
    for (int r = 0; r < repositories; ++r) names.emplace_back("octo/" + prefix + std::to_string(r));
    return json::Object{{"repositories", std::move(names)}, {"waiting", true}};
  }

  static inline std::unique_ptr<fakes::FakeGithub> github_;
  static inline std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  static inline std::shared_ptr<http::Client> client_;
  static inline fakes::CallCounter upstream_;
};

TEST_F(RequestBoundsTest, ASearchKeepsAtMostItsBoundInFlightAndRequestsOfOneTokenShareTheirs) {
  slow_listings(20ms);
  const auto alone = call("/search_issues", search_body(40, "alone"));
  ASSERT_EQ(alone.status, 200) << alone.body;
  EXPECT_EQ(upstream_.calls(), 40);
  EXPECT_LE(upstream_.peak(), kPerRequest);

  upstream_.reset();
  std::vector<std::thread> searches;
  std::atomic<int> answered{0};
  for (int s = 0; s < 3; ++s) {
    searches.emplace_back([&answered, s] {
      const std::string prefix = s == 0 ? "first" : s == 1 ? "second" : "third";
      answered += call("/search_issues", search_body(40, prefix)).status == 200 ? 1 : 0;
    });
  }
  for (auto& search : searches) search.join();
  EXPECT_EQ(answered.load(), 3);
  // Three searches of four lanes each, one token: the token's bound holds.
  EXPECT_LE(upstream_.peak(), kPerToken);
}

TEST_F(RequestBoundsTest, AListingGithubAsksToRetryIsTriedAgainAfterTheWait) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::string reset = std::to_string(std::time(nullptr));
  const Case cases[]{
      {"429 with Retry-After", 429, {{"Retry-After", "0"}}},
      {"403 with no calls remaining", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset}}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repository = "octo/retry" + std::to_string(round++);
    const std::string path = "/repos/" + repository + "/issues";
    auto refused = std::make_shared<std::atomic<int>>(0);
    auto served = std::make_shared<std::atomic<int>>(0);
    github_->server().on("GET", path, [c, refused, served](const fakes::RecordedRequest&) {
      if (refused->fetch_add(1) == 0) {
        auto reply = fakes::Reply::json(json::Object{{"message", "API rate limit exceeded"}}, c.status);
        for (const auto& [name, value] : c.headers) reply.with_header(name, value);
        return reply;
      }
      ++*served;
      return fakes::Reply::json(json::Array{issue(7)});
    });
    const auto answer =
        call("/search_issues", json::Object{{"repositories", json::Array{json::Value(repository)}}, {"waiting", true}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(served->load(), 1);
  }
  // A refusal that is no rate limit stands: the search reports it for the
  // repository without asking again.
  github_->server().on("GET", "/repos/octo/private/issues", [](const fakes::RecordedRequest&) {
    return fakes::Reply::json(json::Object{{"message", "Resource not accessible"}}, 403);
  });
  const auto refused =
      call("/search_issues", json::Object{{"repositories", json::Array{"octo/private"}}, {"waiting", true}});
  EXPECT_NE(refused.body.find("Resource not accessible"), std::string::npos) << refused.body;
  EXPECT_EQ(github_->requests_to("/repos/octo/private/issues").size(), 1U);
}

// A Retry-After that asks for no usable wait is GitHub's refusal: the listing
// is asked once, never again at once.
TEST_F(RequestBoundsTest, ARetryAfterThatIsNoWaitIsNotRetried) {
  int round = 0;
  for (const char* value : {"-5", "99999999999999999999", "soon", "9999999999"}) {
    SCOPED_TRACE(value);
    const std::string repository = "octo/badwait" + std::to_string(round++);
    const std::string path = "/repos/" + repository + "/issues";
    github_->server().on("GET", path, [value](const fakes::RecordedRequest&) {
      return fakes::Reply::json(json::Object{{"message", "API rate limit exceeded"}}, 429)
          .with_header("Retry-After", value);
    });
    const auto answer =
        call("/search_issues", json::Object{{"repositories", json::Array{json::Value(repository)}}, {"waiting", true}});
    EXPECT_NE(answer.body.find("rate limit"), std::string::npos) << answer.body;
    EXPECT_EQ(github_->requests_to(path).size(), 1U);
  }
}

TEST_F(RequestBoundsTest, ARequestNamingMoreThanACapIsRefusedNamingItBeforeAnyCall) {
  slow_listings(0ms);
  const auto too_many = call("/search_issues", search_body(kMaxRepositories + 1, "many"));
  EXPECT_EQ(too_many.status, 422);
  EXPECT_NE(too_many.body.find("VESK_MAX_REPOSITORIES_PER_REQUEST"), std::string::npos) << too_many.body;

  auto graphql = std::make_shared<std::atomic<int>>(0);
  github_->on_graphql([graphql](const std::string&, const json::Object&, const fakes::RecordedRequest&) {
    ++*graphql;
    return json::Value(json::Object{{"data", json::Object{}}});
  });
  const auto logins = call("/get_user_contribution_statistics",
                           json::Object{{"username", json::Array{"a", "b", "c", "d"}},
                                        {"since", "2024-03-01"},
                                        {"until", "2024-03-31"}});
  EXPECT_EQ(logins.status, 422);
  EXPECT_NE(logins.body.find("VESK_MAX_LOGINS_PER_REQUEST"), std::string::npos) << logins.body;
  EXPECT_EQ(upstream_.calls(), 0);
  EXPECT_EQ(graphql->load(), 0);
}

TEST_F(RequestBoundsTest, AnEndlessListingIsRefusedAtTheItemCapAndNotReadFurther) {
  // Always a full page and a next link, as a misbehaving peer might answer.
  auto pages = std::make_shared<std::atomic<int>>(0);
  const auto endless = [pages](const fakes::RecordedRequest& request) {
    ++*pages;
    const int page = std::stoi(request.query_param("page").value_or("1"));
    json::Array items;
    for (int i = 0; i < 100; ++i) items.push_back(json::Object{{"id", page * 100 + i},
                                                              {"body", "comment"},
                                                              {"created_at", "2024-04-01T00:00:00Z"},
                                                              {"updated_at", "2024-04-01T00:00:00Z"}});
    return fakes::Reply::json(items).with_header(
        "Link", "<https://api.github.com" + request.path + "?per_page=100&page=" + std::to_string(page + 1) +
                    ">; rel=\"next\"");
  };
  // The comments are sorted and counted here: refused. A search reports the
  // refusal as that repository's error beside the other repositories' issues.
  struct Case {
    const char* route;
    const char* upstream_path;
    json::Value body;
    int status;
  };
  const Case cases[]{
      {"/list_issues_comments", "/repos/octo/endless/issues/1/comments",
       json::Object{{"owner", "octo"}, {"repo", "endless"}, {"issue_number", 1}}, 422},
      {"/search_issues", "/repos/octo/endless/issues",
       json::Object{{"repositories", json::Array{"octo/endless"}}, {"waiting", true}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    *pages = 0;
    github_->server().on("GET", c.upstream_path, endless);
    const auto answer = call(c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find("VESK_MAX_ITEMS_PER_WALK"), std::string::npos) << answer.body;
    EXPECT_EQ(pages->load(), kMaxPages);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pages->load(), kMaxPages) << "the listing was read after the answer";
  }
}

// The server's connections to `port` that their far end has closed while
// this end still holds them (CLOSE_WAIT): each a call the server let go of
// while the fake still held its answer.
int closed_by_the_caller(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "08") {
      ++count;
    }
  }
  return count;
}

TEST_F(RequestBoundsTest, NoListingIsCalledOnceTheCallerHasHungUp) {
  slow_listings(0ms);
  // The listings wait behind a shut door: when the caller hangs up, the
  // search has called as many as it may at once and no more.
  const auto door = std::make_shared<fakes::Door>();
  fakes::put_door(github_->server(), door, [](const fakes::RecordedRequest& r) {
    return r.path.starts_with("/repos/octo/gone") && r.path.ends_with("/issues");
  });
  {
    const fakes::Door::Shut shut(*door);
    const int closed_before = closed_by_the_caller(github_->server().port());
    const std::string body = json::dump(search_body(48, "gone"));
    const std::string request = "POST /connectors/github/search_issues HTTP/1.1\r\nHost: x\r\nX-Api-Key: " +
                                std::string(kMasterKey) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = fakes::connect_and_send(server_->port(), request);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(door->reached_by(kPerRequest)) << "the search never reached GitHub";
    ::close(fd);
    // Seeing the caller gone, the server drops the listings under way (their
    // connections closed while the fake still holds them)...
    EXPECT_TRUE(vesk::testing::comes_true(
        [&] { return closed_by_the_caller(github_->server().port()) >= closed_before + kPerRequest; }))
        << "the listings under way were not let go";
    // ...and starts none in their place: a search that went on would have
    // called the next ones as soon as their places were free.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(door->arrived(), static_cast<std::size_t>(kPerRequest));
  }
  // Let through, the listings the door held reach the fake's answer: they are
  // counted here, never among the next case's calls.
  EXPECT_TRUE(vesk::testing::comes_true([] { return upstream_.calls() == kPerRequest && upstream_.inside() == 0; }))
      << upstream_.calls() << " calls, " << upstream_.inside() << " inside";
}

// A request ends at its deadline, with the work it started: a statistics
// fan-out over three logins whose first GraphQL call never answers is cut at
// the request's deadline (504), and no call is made for the other logins.
// The caps are the plugin's settings: read by their names with the defaults
// operators know, and a value below 1 stops the start naming the setting.
TEST(GithubSettingsTest, ReadsTheCapsAndRefusesANonPositiveOneByName) {
  const auto set = GithubSettings::from_config(host::ConfigService(
      {{"VESK_MAX_REPOSITORIES_PER_REQUEST", "7"}, {"VESK_MAX_LOGINS_PER_REQUEST", "3"}}, false));
  EXPECT_EQ(set.caps.max_repositories, 7U);
  EXPECT_EQ(set.caps.max_logins, 3U);
  const auto unset = GithubSettings::from_config(host::ConfigService({}, false));
  EXPECT_EQ(unset.caps.max_repositories, 500U);
  EXPECT_EQ(unset.caps.max_logins, 200U);
  for (const char* name : {"VESK_MAX_REPOSITORIES_PER_REQUEST", "VESK_MAX_LOGINS_PER_REQUEST"}) {
    SCOPED_TRACE(name);
    try {
      (void)GithubSettings::from_config(host::ConfigService({{name, "0"}}, false));
      ADD_FAILURE() << "0 was taken";
    } catch (const host::VeskException& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(RequestDeadline, AFanOutEndsAtTheRequestsDeadlineAndCallsNothingAfterIt) {
  // The key check reads the master keys from the process's environment at
  // every check, not from the server's settings: set here, so the test holds
  // run alone as well as after the suites that set it.
  ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
  // The request's time runs from its arrival, before the first login is
  // asked for, which a busy machine may take longer than any time set here:
  // a try whose time ran out before its first call reached GitHub proves
  // nothing, and is made again with twice the time. Load costs tries, never
  // the outcome.
  bool first_call_made = false;
  for (int seconds = 1; !first_call_made && seconds <= 256; seconds *= 2) {
    SCOPED_TRACE(seconds);
    std::atomic<int> graphql{0};  // outlives the fake, whose handler counts it
    fakes::FakeGithub github;
    github.add_token(kServerToken, "vesk-bot");
    github.on_graphql([&](const std::string&, const json::Object&, const fakes::RecordedRequest&) {
      ++graphql;
      (void)github.server().block_until_released(vesk::testing::kHangGuard);
      return json::Value(json::Object{{"data", json::Object{}}});
    });
    {
      // One lane: the logins are asked one after another, so a call for a
      // later login could only start after the first one's deadline.
      fakes::LoopbackConnectorServer server("github-deadline",
                                            {{"VESK_UPSTREAM_REMAP", github.remap()},
                                             {"VESK_WHITELISTED_KEYS", kMasterKey},
                                             {"GITHUB_API_KEY", kServerToken},
                                             {"VESK_FANOUT_PER_REQUEST", "1"},
                                             {"VESK_REQUEST_TIMEOUT_SECONDS", std::to_string(seconds)}},
                                            [](server::PluginList& plugins) { add_github_plugin(plugins); });
      const auto client = vesk::fakes::test_http_client(host::ConfigService({}, false));
      http::Request request;
      request.method = "POST";
      request.url = server.url("/connectors/github/get_user_contribution_statistics");
      request.headers.add("X-Api-Key", kMasterKey);
      request.body = http::JsonBody{json::Object{
          {"username", json::Array{"ada", "bob", "cy"}}, {"since", "2024-03-01"}, {"until", "2024-03-31"}}};
      request.timeout = vesk::testing::kHangGuard;
      const auto answer = client->perform(request);
      EXPECT_EQ(answer.status, 504) << answer.body;
      EXPECT_NE(answer.body.find("time ran out"), std::string::npos) << answer.body;
      first_call_made = graphql.load() > 0;
      if (first_call_made) {
        EXPECT_EQ(graphql.load(), 1);
      }
      github.server().release();
    }
  }
  EXPECT_TRUE(first_call_made) << "no try's first call reached GitHub within its time";
  host::runtime::set_work_limits(host::runtime::WorkLimits{});
}

}  // namespace
}  // namespace vesk::github
