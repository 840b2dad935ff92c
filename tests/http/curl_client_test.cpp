#include "http/curl_client.hpp"

#include "fakes/comes_true.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_socket.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "fakes/raw_service.hpp"
#include "host/config_service.hpp"
#include "host/runtime/open_files_split.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/memory_budget.hpp"
#include "http/curl_multi.hpp"
#include "http/errors.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace vesk::http {
namespace {

using fakes::FakeServer;
using fakes::Pairs;
using fakes::RecordedRequest;
using fakes::Reply;
using std::chrono::milliseconds;

// Calls the client from a fiber, where a transfer runs on the event loop
// while the fiber is suspended.
class FromFiber final : public Client {
 public:
  explicit FromFiber(Client& inner) : inner_(inner) {}
  Response perform(const Request& request) override {
    return executor_.submit([&] { return inner_.perform(request); }).get();
  }
  std::string remap_url(std::string_view url) const override { return inner_.remap_url(url); }

 private:
  Client& inner_;
  host::runtime::Executor executor_{2};
};

// Every case runs from a plain thread and from a fiber (the parameter). The
// client is declared after the server so its kept-alive connections close
// before the server shuts down.
class CurlClientTest : public ::testing::TestWithParam<bool> {
 protected:
  [[nodiscard]] std::string url(std::string_view path) const { return server.base_url() + std::string(path); }

  FakeServer server;
  CurlClient plain;
  FromFiber fiber{plain};
  Client& client = GetParam() ? static_cast<Client&>(fiber) : plain;
};

INSTANTIATE_TEST_SUITE_P(Caller, CurlClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fiber" : "Thread"; });

TEST_P(CurlClientTest, EachBodyKindArrivesAsSent) {
  const std::string binary("\x00\x01\xff\r\n--x", 8);
  struct Case {
    const char* name;
    Body body;
    const char* content_type;  // prefix of what the server sees; "" for none
    std::function<void(const RecordedRequest&)> check;
  };
  const Case kCases[]{
      {"json", JsonBody{json::parse(R"({"a":1.5,"b":[true,null],"c":"\u00fc"})")}, "application/json",
       [](const RecordedRequest& r) { EXPECT_EQ(r.json(), json::parse(R"({"a":1.5,"b":[true,null],"c":"\u00fc"})")); }},
      {"form", FormBody{{{"name", "a b&c=d"}, {"plus", "1+1"}, {"name", "second"}, {"empty", ""}}},
       "application/x-www-form-urlencoded",
       [](const RecordedRequest& r) {
         EXPECT_EQ(r.form(), (Pairs{{"name", "a b&c=d"}, {"plus", "1+1"}, {"name", "second"}, {"empty", ""}}));
       }},
      {"multipart",
       MultipartBody{{{"meta", std::nullopt, "application/json", R"({"k":1})"},
                      {"upload", "report.bin", "application/octet-stream", binary}}},
       "multipart/form-data",
       [&binary](const RecordedRequest& r) {
         ASSERT_EQ(r.files.size(), 2u);
         const auto* meta = r.file("meta");
         ASSERT_NE(meta, nullptr);
         EXPECT_EQ(meta->content, R"({"k":1})");
         EXPECT_EQ(meta->content_type, "application/json");
         EXPECT_EQ(meta->filename, "");
         const auto* upload = r.file("upload");
         ASSERT_NE(upload, nullptr);
         EXPECT_EQ(upload->content, binary);
         EXPECT_EQ(upload->filename, "report.bin");
         EXPECT_EQ(upload->content_type, "application/octet-stream");
       }},
      {"raw", RawBody{binary, "application/octet-stream"}, "application/octet-stream",
       [&binary](const RecordedRequest& r) { EXPECT_EQ(r.body, binary); }},
      {"raw without type", RawBody{"plain", ""}, "",
       [](const RecordedRequest& r) {
         EXPECT_EQ(r.body, "plain");
         EXPECT_FALSE(r.has_header("Content-Type"));
       }},
      {"none", NoBody{}, "",
       [](const RecordedRequest& r) {
         EXPECT_EQ(r.body, "");
         EXPECT_EQ(r.header("Content-Length"), "0");
         EXPECT_FALSE(r.has_header("Content-Type"));
       }},
  };
  server.on("POST", "/echo", Reply::text("ok"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const Response response = client.perform({.method = "POST", .url = url("/echo"), .body = c.body});
    EXPECT_EQ(response.status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].header("Content-Type").starts_with(c.content_type)) << requests[0].header("Content-Type");
    EXPECT_FALSE(requests[0].has_header("Expect"));
    c.check(requests[0]);
  }
}

TEST_P(CurlClientTest, MethodsArriveWithTheirBodies) {
  struct Case {
    const char* method;
    bool with_json;
  };
  constexpr Case kCases[]{
      {"GET", false}, {"HEAD", false}, {"DELETE", false}, {"DELETE", true}, {"PUT", true},
      {"PATCH", true}, {"OPTIONS", false}, {"PUT", false},
  };
  server.on("*", "/m", Reply::text("body"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + (c.with_json ? " with body" : ""));
    server.clear_requests();
    Request request{.method = c.method, .url = url("/m")};
    if (c.with_json) request.body = JsonBody{json::Object{{"k", "v"}}};
    const Response response = client.perform(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::string(c.method) == "HEAD" ? "" : "body");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.with_json ? R"({"k":"v"})" : "");
  }
}

TEST_P(CurlClientTest, QueryParametersAreEncodedAndAppendedInOrder) {
  server.on("GET", "/search", Reply::text("ok"));
  (void)client.perform({.url = url("/search?fixed=1"),
                        .query = {{"q", "a b&c=d/\xC3\xA9"}, {"plus", "1+1"}, {"empty", ""}, {"q", "second"}}});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query,
            (Pairs{{"fixed", "1"}, {"q", "a b&c=d/\xC3\xA9"}, {"plus", "1+1"}, {"empty", ""}, {"q", "second"}}));
  EXPECT_EQ(requests[0].target, "/search?fixed=1&q=a%20b%26c%3Dd%2F%C3%A9&plus=1%2B1&empty=&q=second");
}

TEST_P(CurlClientTest, HeadersTravelBothWaysAndAreLookedUpWithoutCase) {
  server.on("GET", "/h", [](const RecordedRequest&) {
    return Reply::text("ok").with_header("X-Reply", "yes").with_header("Set-Cookie", "a=1").with_header("Set-Cookie",
                                                                                                        "b=2");
  });
  const Response response = client.perform(
      {.url = url("/h"), .headers = {{"X-Custom", "v1"}, {"Authorization", "Bearer t"}}});
  EXPECT_EQ(response.header("x-reply"), "yes");
  EXPECT_EQ(response.headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(response.header("absent"), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-custom"), "v1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
  EXPECT_NE(requests[0].header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_P(CurlClientTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  server.on("GET", "/h", Reply::text("ok"));
  EXPECT_THROW((void)client.perform({.url = url("/h"), .headers = {{"X-Id", "1\r\nX-Admin: yes"}}}),
               std::invalid_argument);
  EXPECT_THROW((void)client.perform({.url = url("/h"), .headers = {{"Bad Name", "1"}}}), std::invalid_argument);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_P(CurlClientTest, CompressedAnswersArriveDecoded) {
  json::Array items;
  for (int i = 0; i < 2000; ++i) items.push_back(json::Object{{"id", i}, {"name", "item"}});
  const json::Value big = items;
  server.on("GET", "/big", Reply::json(big));
  const Response response = client.perform({.url = url("/big")});
  EXPECT_TRUE(response.header("Content-Encoding").has_value()) << "the fake did not compress";
  EXPECT_EQ(response.json(), big);
}

TEST_P(CurlClientTest, NonSuccessStatusesAreAnswersNotErrors) {
  struct Case {
    int status;
    bool ok;
  };
  constexpr Case kCases[]{{200, true}, {201, true}, {204, true}, {400, false}, {404, false}, {429, false}, {503, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    server.on("GET", "/s", Reply::json(json::Object{{"message", "m"}}, c.status));
    const Response response = client.perform({.url = url("/s")});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.ok(), c.ok);
    if (c.status != 204) {
      EXPECT_EQ(response.json().at("message"), "m");
    }
  }
}

TEST_P(CurlClientTest, UnusableUrlsAreTransportErrors) {
  for (const char* bad : {"not a url", "/relative/path", "file:///etc/passwd", "ftp://127.0.0.1/x", "http:///nohost"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)client.perform({.url = bad}), TransportError);
  }
}

TEST_P(CurlClientTest, RedirectsAreReturnedUnlessFollowingIsAsked) {
  server.on("GET", "/start", Reply::redirect("/end?x=1"));
  server.on("GET", "/end", [](const RecordedRequest& r) { return Reply::text("arrived " + r.header("Authorization")); });

  const Response unfollowed = client.perform({.url = url("/start"), .headers = {{"Authorization", "Bearer t"}}});
  EXPECT_EQ(unfollowed.status, 302);
  EXPECT_EQ(unfollowed.header("Location"), "/end?x=1");
  EXPECT_EQ(server.request_count(), 1u);

  const Response followed =
      client.perform({.url = url("/start"), .headers = {{"Authorization", "Bearer t"}}, .follow_redirects = true});
  EXPECT_EQ(followed.status, 200);
  // Same origin: the credential goes along.
  EXPECT_EQ(followed.body, "arrived Bearer t");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/end?x=1");
}

TEST_P(CurlClientTest, RedirectStatusDecidesWhetherMethodAndBodyAreKept) {
  struct Case {
    int status;
    const char* method_after;
    bool body_kept;
  };
  constexpr Case kCases[]{{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                          {307, "POST", true}, {308, "POST", true}};
  server.on("*", "/target", Reply::text("done"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    server.clear_requests();
    server.on("POST", "/form", Reply::redirect("/target", c.status));
    const Response response = client.perform(
        {.method = "POST", .url = url("/form"), .body = JsonBody{json::Object{{"a", 1}}}, .follow_redirects = true});
    EXPECT_EQ(response.body, "done");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method_after);
    EXPECT_EQ(requests[1].body, c.body_kept ? R"({"a":1})" : "");
    EXPECT_EQ(requests[1].has_header("Content-Type"), c.body_kept);
  }
}

TEST(CurlClientRedirect, HandedBackUrlsAreRemappedAndCredentialsStayWithTheirOrigin) {
  FakeServer api;
  FakeServer files;
  CurlClient client(UpstreamRemap::parse(api.remap_entry("api.example.com") + "," +
                                         files.remap_entry("files.example.com")));
  api.on("GET", "/download", Reply::redirect("https://files.example.com/blob?sig=abc"));
  files.on("GET", "/blob", Reply::text("content"));

  const Response response = client.perform({.url = "https://api.example.com/download",
                                            .headers = {{"Authorization", "Bearer t"}, {"Cookie", "s=1"}},
                                            .follow_redirects = true});
  EXPECT_EQ(response.body, "content");
  const auto requests = files.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/blob?sig=abc");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_FALSE(requests[0].has_header("Cookie"));
}

TEST_P(CurlClientTest, EndlessRedirectsStop) {
  server.on("GET", "/loop", Reply::redirect("/loop"));
  EXPECT_THROW((void)client.perform({.url = url("/loop"), .follow_redirects = true}), TransportError);
  EXPECT_LE(server.request_count(), 11u);
}

TEST_P(CurlClientTest, SlowAnswerRaisesTimeoutErrorAtTheDeadline) {
  // Shared: the server's thread lets the answer go after the test has looked.
  const auto answered = std::make_shared<std::atomic<bool>>(false);
  server.on("GET", "/slow", [this, answered](const RecordedRequest&) {
    server.block_until_released();
    *answered = true;
    return Reply::text("late");
  });
  try {
    (void)client.perform({.url = url("/slow?token=SECRET"), .timeout = milliseconds(300)});
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("GET 127.0.0.1"), std::string::npos) << message;
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  }
  // The call gave up at its own limit, not when the server let its answer go.
  EXPECT_FALSE(*answered);
  server.release();
}

// A service that takes the request and never answers; each connection's
// thread ends when the client closes it.
fakes::RawService silent_service() {
  return fakes::RawService([](fakes::RawConnection& connection) {
    (void)connection.read_request();
    (void)connection.wait_for_close();
  });
}

// Why the RequesterStopped `call` ends with was thrown; none when it ends otherwise.
host::runtime::StopReason stopped_reason(const std::function<void()>& call) {
  try {
    call();
  } catch (const host::runtime::RequesterStopped& e) {
    return e.reason();
  } catch (const std::exception&) {
  }
  return host::runtime::StopReason::none;
}

// A call made for a caller never outlives it: cut at the caller's deadline
// though its own limit is far off, and never started once the deadline is
// past. Its connection is closed either way, not held to the call's limit.
TEST_P(CurlClientTest, ACallEndsAtItsCallersDeadline) {
  // Never answers; counts the requests that come after a call (a look, below).
  const auto looks = std::make_shared<std::atomic<int>>(0);
  const fakes::RawService service([looks](fakes::RawConnection& connection) {
    if (connection.read_request().starts_with("GET /look ")) ++*looks;
    (void)connection.wait_for_close();
  });
  host::runtime::Executor executor(2);
  const Request request{.url = service.base_url() + "/held", .timeout = vesk::testing::kHangGuard};
  const auto call_within = [&](std::chrono::milliseconds left) {
    const auto call = [&] {
      const host::runtime::RequesterScope scope(
          std::make_shared<host::runtime::Requester>(std::function<bool()>{}, std::chrono::steady_clock::now() + left));
      (void)plain.perform(request);
    };
    return GetParam() ? executor.submit([&] { return stopped_reason(call); }).get() : stopped_reason(call);
  };
  // The connections a call made since `before` connections were taken. The
  // service takes its connections in the order they were made, when a busy
  // machine lets its thread: once it has read the request of a look made
  // after the call, it has taken the call's connection too, if there was one.
  const auto made_since = [&](std::size_t before) -> std::size_t {
    const int seen = looks->load();
    const int look = fakes::connect_and_send(service.port(), "GET /look HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_GE(look, 0);
    EXPECT_TRUE(vesk::testing::comes_true([&] { return looks->load() > seen; }));
    if (look >= 0) ::close(look);
    return service.connections() - before - 1;
  };

  // The caller's time runs from before the call connects, which a busy
  // machine may take longer than any time set here: a try that ended before
  // it reached the service proves nothing of its connection, and is made
  // again with twice the time. The service never answers, so every try ends
  // at its deadline.
  bool connected = false;
  for (milliseconds left(3000); !connected && left <= vesk::testing::kHangGuard; left *= 2) {
    SCOPED_TRACE(left.count());
    const std::size_t before = service.connections();
    EXPECT_EQ(call_within(left), host::runtime::StopReason::deadline);
    connected = made_since(before) == 1;
  }
  ASSERT_TRUE(connected) << "no try's call reached the service before its caller's time ran out";
  // Every connection, the call's among them, closed by the client: the
  // call's was not held to its own limit.
  EXPECT_TRUE(service.wait_for_closed(service.connections(), vesk::testing::kHangGuard));

  const std::size_t before = service.connections();
  EXPECT_EQ(call_within(milliseconds(-1)), host::runtime::StopReason::deadline);
  EXPECT_EQ(made_since(before), 0U) << "a call was made after the caller's deadline";
}

// Transfers under way when their caller hangs up stop then, not at their own
// limit: every connection to the service is closed and every waiting fiber
// freed, counted at the service and by the calls that returned.
TEST(CurlClientCaller, TransfersUnderWayStopWhenTheCallerHangsUp) {
  constexpr int kCalls = 40;
  const auto service = silent_service();
  CurlClient client;
  host::runtime::Executor executor(2);
  std::atomic<bool> gone{false};
  const auto requester = std::make_shared<host::runtime::Requester>([&gone] { return gone.load(); });
  std::vector<host::runtime::Future<host::runtime::StopReason>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(executor.submit([&] {
      return stopped_reason([&] {
        const host::runtime::RequesterScope scope(requester);
        (void)client.perform({.url = service.base_url() + "/held", .timeout = vesk::testing::kHangGuard});
      });
    }));
  }
  // And one from a plain thread, where libcurl runs the transfer itself.
  std::thread plain_call([&] {
    EXPECT_EQ(stopped_reason([&] {
      const host::runtime::RequesterScope scope(requester);
      (void)client.perform({.url = service.base_url() + "/held", .timeout = vesk::testing::kHangGuard});
    }), host::runtime::StopReason::hung_up);
  });
  ASSERT_TRUE(service.wait_for_connections(kCalls + 1, vesk::testing::kHangGuard));
  EXPECT_EQ(service.closed_by_client(), 0U);
  gone = true;
  int stopped = 0;
  for (auto& call : calls) stopped += call.get() == host::runtime::StopReason::hung_up ? 1 : 0;
  plain_call.join();
  EXPECT_EQ(stopped, kCalls);
  EXPECT_TRUE(service.wait_for_closed(kCalls + 1, vesk::testing::kHangGuard));
}

// A small compressed answer that expands far past the bound is stopped once
// the decoded bytes pass it: the client's own bound names its setting (502),
// a call's own limit keeps its own error.
TEST(CurlClientLimits, ACompressedAnswerIsBoundedByWhatItExpandsTo) {
  constexpr std::size_t kBound = 1U << 20U;
  const std::string bomb = fakes::gzip(std::string(32U << 20U, '\0'));
  ASSERT_LT(bomb.size(), kBound) << "the compressed answer alone would pass the bound";
  const fakes::RawService service([&bomb](fakes::RawConnection& connection) {
    if (connection.read_request().starts_with("GET /small ")) {
      (void)connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nfine");
      return;
    }
    (void)connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                          "Connection: close\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n");
    (void)connection.send(bomb);
  });
  CurlClient client({}, default_user_agent(), kBound);
  host::runtime::Executor executor(1);
  for (const bool on_fiber : {false, true}) {
    SCOPED_TRACE(on_fiber ? "fiber" : "thread");
    const auto call = [&](std::optional<std::size_t> own) {
      const Request request{.url = service.base_url() + "/bomb", .max_response_bytes = own};
      return on_fiber ? executor.submit([&] { return client.perform(request); }).get() : client.perform(request);
    };
    try {
      (void)call(std::nullopt);
      ADD_FAILURE() << "the expanded answer was taken";
    } catch (const ResponseOverCapError& e) {
      EXPECT_EQ(e.status_code(), 502);
      EXPECT_NE(std::string(e.what()).find("VESK_MAX_RESPONSE_BYTES"), std::string::npos) << e.what();
    }
    EXPECT_THROW((void)call(kBound / 2), ResponseTooLargeError);
  }
  // A small answer passes under the same bound.
  EXPECT_EQ(client.perform({.url = service.base_url() + "/small"}).body, "fine");
}

// An answer's decoded bytes count against the memory budget (and the
// caller's key share) while it is read and for as long as it is kept; one
// that would pass the budget is refused with 503 and holds nothing after.
TEST(CurlClientLimits, AnAnswerCountsAgainstTheMemoryBudgetUntilItIsDropped) {
  using host::runtime::HeldFor;
  using host::runtime::memory_budget;
  constexpr std::size_t kMiB = std::size_t{1} << 20U;
  const fakes::MemoryBudgetLimits restore;
  memory_budget().set_limits(8 * kMiB, 8 * kMiB, 8 * kMiB);
  FakeServer server;
  const std::string large(3 * kMiB, 'x');
  server.on("GET", "/large", Reply::text(large));
  CurlClient client;
  host::runtime::Executor executor(1);
  const auto owner = host::runtime::MemoryBudget::owner_of("answer key", "answer user");
  const auto fetch = [&] {
    return executor
        .submit([&] {
          const host::runtime::MemoryOwnerScope scope(owner);
          return client.perform({.url = server.base_url() + "/large"});
        })
        .get();
  };
  {
    const Response kept = fetch();
    ASSERT_EQ(kept.body, large);
    EXPECT_GE(kept.held.reservation.bytes(), large.size());
    EXPECT_LE(kept.held.reservation.bytes(), 2 * large.size());
    EXPECT_EQ(memory_budget().used(HeldFor::outside_answer), kept.held.reservation.bytes());
    EXPECT_EQ(memory_budget().used_by_key(owner.key), kept.held.reservation.bytes());
    EXPECT_EQ(memory_budget().used_by_user(owner.user), kept.held.reservation.bytes());
    // A copy is the copier's own: still one count.
    const Response copy = kept;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.body, large);
    EXPECT_EQ(memory_budget().used(HeldFor::outside_answer), kept.held.reservation.bytes());
  }
  EXPECT_EQ(memory_budget().used(HeldFor::outside_answer), 0u);
  EXPECT_EQ(memory_budget().used_by_key(owner.key), 0u);
  EXPECT_EQ(memory_budget().used_by_user(owner.user), 0u);

  // Past what others leave: the budget is full for now. Past the whole budget: it never fits.
  struct Case {
    std::size_t budget;
    std::size_t held_by_others;
    host::runtime::StopReason reason;
  };
  for (const Case& c : {Case{8 * kMiB, 6 * kMiB, host::runtime::StopReason::memory_full},
                        Case{2 * kMiB, 0, host::runtime::StopReason::memory_never_fits}}) {
    SCOPED_TRACE(c.budget);
    memory_budget().set_limits(c.budget, c.budget, c.budget);
    host::runtime::Permit others(HeldFor::sql_result, {});
    ASSERT_EQ(others.try_grow(c.held_by_others), host::runtime::PermitRefusal::none);
    try {
      (void)fetch();
      ADD_FAILURE() << "an answer past the budget was taken";
    } catch (const host::runtime::WorkRefused& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_NE(std::string(e.what()).find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << e.what();
    }
    EXPECT_EQ(memory_budget().used(HeldFor::outside_answer), 0u);
  }
}

TEST(CurlClientLimits, TheResponseBoundSettingMustBeAPositiveNumber) {
  for (const char* value : {"0", "-1", "lots"}) {
    SCOPED_TRACE(value);
    try {
      (void)make_http_client(host::ConfigService({{"VESK_MAX_RESPONSE_BYTES", value}}, false));
      ADD_FAILURE() << "taken";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("VESK_MAX_RESPONSE_BYTES"), std::string::npos) << e.what();
    }
  }
}

TEST(CurlClientFailure, RefusedConnectionIsATransportErrorWithoutSecrets) {
  std::string closed_base;
  {
    FakeServer gone;
    closed_base = gone.base_url();
  }
  CurlClient client(UpstreamRemap::parse("api.example.com=" + closed_base));
  for (const std::string& target : {closed_base + "/x?token=SECRET", std::string("https://api.example.com/x?token=SECRET")}) {
    SCOPED_TRACE(target);
    try {
      (void)client.perform({.method = "POST",
                            .url = target,
                            .headers = {{"Authorization", "Bearer SECRET"}},
                            .query = {{"key", "SECRET"}},
                            .body = JsonBody{json::Object{{"password", "SECRET"}}}});
      ADD_FAILURE() << "no error";
    } catch (const TransportError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("POST ")) << message;
      EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
      EXPECT_FALSE(e.request_sent()) << "nothing was written, so the service cannot have acted";
    }
  }
}

// The service took the request and the connection ended before its answer
// did: the caller learns that the service may have acted on it.
TEST_P(CurlClientTest, AnAnswerCutShortIsATransportErrorOfARequestSent) {
  server.on("POST", "/made", Reply::cut_short(Reply::json(json::Object{{"id", "made"}})));
  try {
    (void)client.perform({.method = "POST", .url = url("/made"), .body = JsonBody{json::Object{{"a", 1}}}});
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.request_sent()) << e.what();
  }
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_P(CurlClientTest, SequentialCallsReuseOneConnection) {
  server.on("*", "/r", Reply::text("ok"));
  (void)client.perform({.url = url("/r")});
  (void)client.perform({.method = "POST", .url = url("/r"), .body = JsonBody{json::Object{{"a", 1}}}});
  (void)client.perform({.method = "POST", .url = url("/r"), .body = MultipartBody{{{"f", "f.txt", "text/plain", "x"}}}});
  for (int i = 0; i < 7; ++i) (void)client.perform({.url = url("/r")});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);
}

TEST_P(CurlClientTest, ConcurrentCallsGetTheirOwnAnswersOverSharedConnections) {
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 20;
  server.on("POST", "/echo", [](const RecordedRequest& r) { return Reply::text(*r.query_param("id") + ":" + r.body); });
  std::atomic<int> mismatches = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        try {
          const Response response = client.perform(
              {.method = "POST", .url = url("/echo"), .query = {{"id", id}}, .body = RawBody{id, "text/plain"}});
          if (response.body != id + ":" + id) ++mismatches;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mismatches, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kThreads * kCallsPerThread));
  std::set<int> ports;
  for (const auto& r : requests) ports.insert(r.remote_port);
  // Calls share connections instead of opening one each. A thread's calls
  // share one pool; a fiber's go through the client's loop threads, each
  // keeping its own connections for the callers it happens to serve, so
  // their number can pass the callers' by a few.
  const std::size_t most = GetParam() ? 2 * kThreads : kThreads;
  EXPECT_LE(ports.size(), most);
}

// On one carrier, fibers waiting on answers all have their calls in flight
// at once: a waiting transfer holds no carrier.
TEST(CurlClientFibers, WaitingTransfersHoldNoCarrier) {
  constexpr int kCalls = 16;
  FakeServer server;
  server.on("GET", "/held", [&server](const RecordedRequest&) {
    server.block_until_released(vesk::testing::kHangGuard);
    return Reply::text("done");
  });
  CurlClient client;
  host::runtime::Executor executor(1);
  std::vector<host::runtime::Future<int>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(executor.submit([&] { return client.perform({.url = server.base_url() + "/held", .timeout = vesk::testing::kHangGuard}).status; }));
  }
  EXPECT_TRUE(server.wait_for_requests(kCalls, vesk::testing::kHangGuard));
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kCalls));
  server.release();
  for (auto& call : calls) EXPECT_EQ(call.get(), 200);
}

// Far more transfers at once than one multi handle of a lane takes: the
// client opens more handles as they fill, and every caller still gets the
// answer to its own request.
TEST(CurlClientFibers, ABurstBeyondOneMultiHandleGetsEveryAnswerRight) {
  constexpr int kCalls = 1200;
  // The client keeps the connections of every multi handle it opens, up to
  // one per call at once: a server with fewer threads would leave the calls
  // past them waiting for kept connections to idle out.
  FakeServer server(kCalls);
  server.on("POST", "/echo", [](const RecordedRequest& r) { return Reply::text(*r.query_param("id") + ":" + r.body); });
  CurlClient client;
  host::runtime::Executor executor(2, kCalls);
  std::vector<host::runtime::Future<bool>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(executor.submit([&client, &server, i] {
      const std::string id = std::to_string(i);
      // What is checked is that every answer reaches its own caller, not how
      // fast: a slow build (sanitizers) accepting 1 200 connections at once
      // may take longer than the default limit for the last of them.
      const Response response = client.perform({.method = "POST",
                                                .url = server.base_url() + "/echo",
                                                .query = {{"id", id}},
                                                .body = RawBody{id, "text/plain"},
                                                .connect_timeout = vesk::testing::kHangGuard,
                                                .timeout = vesk::testing::kHangGuard});
      return response.status == 200 && response.body == id + ":" + id;
    }));
  }
  int right = 0;
  for (auto& call : calls) right += call.get() ? 1 : 0;
  EXPECT_EQ(right, kCalls);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kCalls));
}

// A fake server with a descriptor table of its own, as a service in another
// process has: under a lowered open-files limit its connections take none of
// the client's descriptors, nor does it wait for theirs. Its thread unshares
// the table keeping only the standard streams, and the threads the server
// starts share that one; the server also goes on that thread.
class ServerWithOwnDescriptors {
 public:
  ServerWithOwnDescriptors() : thread_([this] { run(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  ~ServerWithOwnDescriptors() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ServerWithOwnDescriptors(const ServerWithOwnDescriptors&) = delete;
  ServerWithOwnDescriptors& operator=(const ServerWithOwnDescriptors&) = delete;

  // Null when it could not start.
  [[nodiscard]] FakeServer* get() const { return server_; }
  FakeServer* operator->() const { return server_; }

 private:
  void run() {
    std::optional<FakeServer> server;
    if (::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0) {
      try {
        server.emplace();
      } catch (const std::exception&) {
      }
    }
    std::unique_lock lock(mutex_);
    server_ = server ? &*server : nullptr;
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stopping_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool stopping_ = false;
  FakeServer* server_ = nullptr;
  std::thread thread_;
};

int highest_open_descriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/thread-self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Lowers this process's open-files soft limit to leave only `spare`
// descriptors free, and puts it back (and frees what it took) when it goes.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t spare) {
    getrlimit(RLIMIT_NOFILE, &original_);
    const int highest = highest_open_descriptor();
    // Gaps below the highest descriptor open (one inherited from whoever
    // started the tests may sit far up) would be free ones too.
    for (int fd; (fd = open_any()) >= 0;) {
      if (fd > highest) {
        ::close(fd);
        break;
      }
      gaps_.push_back(fd);
    }
    rlimit lowered = original_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1 + spare;
    lowered_ = lowered.rlim_cur < original_.rlim_cur && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FewDescriptors() {
    give_back();
    for (const int fd : gaps_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &original_);
  }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

  [[nodiscard]] bool lowered() const { return lowered_; }

  // Holds every descriptor still free, as the process's other connections may.
  void take_all() {
    for (int fd; (fd = open_any()) >= 0;) taken_.push_back(fd);
  }
  void give_back() {
    for (const int fd : taken_) ::close(fd);
    taken_.clear();
  }

 private:
  static int open_any() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  rlimit original_{};
  bool lowered_ = false;
  std::vector<int> gaps_;
  std::vector<int> taken_;
};

// Two bursts, each far beyond what one multi handle of a loop takes, all of a
// burst in flight at once: the second finds the connections the first left
// and opens next to none of its own, as a proxy's kept-alive pool would.
TEST(CurlClientFibers, ABurstReusesTheConnectionsOfTheBurstBefore) {
  constexpr int kCalls = 300;
  std::atomic<int> arrived = 0;
  // Each answer waits until its whole burst has arrived (or a while has passed).
  const fakes::RawService service([&](fakes::RawConnection& connection) {
    for (;;) {
      if (connection.read_request().empty()) return;
      const int burst_end = ((++arrived - 1) / kCalls + 1) * kCalls;
      (void)vesk::testing::comes_true([&] { return arrived.load() >= burst_end; }, vesk::testing::kHangGuard, milliseconds(10));
      if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  });
  CurlClient client;
  host::runtime::Executor executor(2, kCalls);
  const auto burst = [&] {
    std::vector<host::runtime::Future<int>> calls;
    for (int i = 0; i < kCalls; ++i) {
      // The answers wait for the whole burst, which a loaded machine may take
      // longer than the default limit to send.
      calls.push_back(executor.submit(
          [&] { return client.perform({.url = service.base_url() + "/x", .timeout = vesk::testing::kHangGuard}).status; }));
    }
    int answered = 0;
    for (auto& call : calls) answered += call.get() == 200 ? 1 : 0;
    return answered;
  };
  ASSERT_EQ(burst(), kCalls);
  const std::size_t first = service.connections();
  EXPECT_EQ(first, static_cast<std::size_t>(kCalls)) << "the first burst was not in flight at once";
  ASSERT_EQ(burst(), kCalls);
  EXPECT_LT(service.connections() - first, static_cast<std::size_t>(kCalls) / 10);
}

// Makes the client's loop threads (and their descriptors) with one call that
// leaves no connection open behind it.
int warm_up(CurlClient& client, host::runtime::Executor& executor, const std::string& url) {
  return executor.submit([&] { return client.perform({.url = url, .headers = {{"Connection", "close"}}}).status; })
      .get();
}

// Far more transfers at once than there are free descriptors to a slow
// service: those that find none wait for one instead of failing, and start
// again from the beginning, bodies too.
TEST(CurlClientFibers, TransfersFindingNoFreeDescriptorWaitForOne) {
  constexpr int kCalls = 150;
  ServerWithOwnDescriptors server;
  ASSERT_NE(server.get(), nullptr) << "no server with a descriptor table of its own";
  server->on("*", "/echo", [](const RecordedRequest& r) {
    // Slow enough that the burst is in flight at once.
    std::this_thread::sleep_for(milliseconds(10));
    return Reply::text(*r.query_param("id") + ":" + (r.files.empty() ? r.body : r.files.front().content));
  });
  const std::string url = server->base_url() + "/echo";
  CurlClient client;
  host::runtime::Executor executor(2, kCalls);
  ASSERT_EQ(warm_up(client, executor, url + "?id=warm"), 200);
  server->clear_requests();

  struct Kind {
    const char* method;
    std::function<Body(const std::string&)> body;  // of the payload; empty: none sent
  };
  const Kind kKinds[]{
      {"GET", {}},
      {"POST", [](const std::string& payload) { return Body{RawBody{payload, "text/plain"}}; }},
      {"PUT",
       [](const std::string& payload) {
         const auto bytes = std::make_shared<const std::string>("<" + payload + ">");
         return Body{SegmentedBody{{{bytes, 1, 4}, {bytes, 5, payload.size() - 4}}, "text/plain"}};
       }},
      {"POST", [](const std::string& payload) { return Body{MultipartBody{{{"f", "f.txt", "text/plain", payload}}}}; }},
  };
  FewDescriptors few(16);
  ASSERT_TRUE(few.lowered());
  std::vector<host::runtime::Future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(executor.submit([&, i]() -> std::string {
      const Kind& kind = kKinds[i % std::size(kKinds)];
      const std::string id = std::to_string(i);
      const std::string payload = kind.body ? "payload of call " + id : "";
      // Waiting for a descriptor counts against the call's time: minutes, so
      // only a call that never gets one fails.
      Request request{.method = kind.method,
                      .url = url,
                      .query = {{"id", id}},
                      .connect_timeout = vesk::testing::kHangGuard,
                      .timeout = vesk::testing::kHangGuard};
      if (kind.body) request.body = kind.body(payload);
      try {
        const Response response = client.perform(request);
        if (response.status == 200 && response.body == id + ":" + payload) return "";
        return "call " + id + " got " + std::to_string(response.status) + " " + response.body;
      } catch (const std::exception& e) {
        return "call " + id + " failed: " + e.what();
      }
    }));
  }
  int right = 0;
  std::string first_wrong;
  for (auto& call : calls) {
    const std::string wrong = call.get();
    if (wrong.empty()) {
      ++right;
    } else if (first_wrong.empty()) {
      first_wrong = wrong;
    }
  }
  EXPECT_EQ(right, kCalls) << first_wrong;
  // Each request reached the service once: none lost, none sent twice.
  EXPECT_EQ(server->request_count(), static_cast<std::size_t>(kCalls));
}

// With every descriptor taken, a waiting transfer still ends at its own
// deadline with the usual timeout; one with time left goes on once
// descriptors are free again, freed by none of the client's transfers.
TEST(CurlClientFibers, ATransferWaitingForADescriptorKeepsItsDeadline) {
  ServerWithOwnDescriptors server;
  ASSERT_NE(server.get(), nullptr) << "no server with a descriptor table of its own";
  server->on("GET", "/x", Reply::text("ok"));
  const std::string url = server->base_url() + "/x";
  CurlClient client;
  host::runtime::Executor executor(2);
  ASSERT_EQ(warm_up(client, executor, url), 200);
  server->clear_requests();

  const auto outcome = [&](milliseconds timeout) {
    return executor.submit([&client, url, timeout]() -> std::string {
      try {
        return std::to_string(client.perform({.url = url, .timeout = timeout}).status);
      } catch (const TimeoutError&) {
        return "timed out";
      } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
      }
    });
  };
  FewDescriptors few(8);
  ASSERT_TRUE(few.lowered());
  few.take_all();
  auto patient = outcome(vesk::testing::kHangGuard);
  auto hurried = outcome(milliseconds(300));
  EXPECT_EQ(hurried.get(), "timed out");
  EXPECT_EQ(server->request_count(), 0u);
  few.give_back();
  EXPECT_EQ(patient.get(), "200");
  EXPECT_EQ(server->request_count(), 1u);
}

// Descriptors to leave free so that the outbound share of the lowered limit
// fits twice over (the client's sockets and the service's ends of them), with
// room beside for the client's loops: the share, not the process's last
// descriptor, is what a burst meets.
rlim_t spare_for_twice_the_outbound_share() {
  const auto highest = static_cast<std::size_t>(highest_open_descriptor());
  for (std::size_t spare = 160;; spare += 16) {
    if (spare >= 2 * host::runtime::split_open_files(highest + 1 + spare).outbound + 64) return spare;
  }
}

// A burst three times the outbound share of the open-files limit, to a
// service whose answers each take a while: never more connections at once
// than the share, every call answered, and the calls past the share take
// the connections the calls before them leave, opening none of their own.
TEST(CurlClientFibers, ABurstPastTheOutboundShareWaitsForTheConnectionsOfCallsBeforeIt) {
  std::atomic<int> open = 0;
  std::atomic<int> most = 0;
  const fakes::RawService service([&](fakes::RawConnection& connection) {
    const int now = ++open;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    while (!connection.read_request().empty()) {
      std::this_thread::sleep_for(milliseconds(30));
      if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) break;
    }
    --open;
  });
  const std::size_t before = outbound_sockets_open();
  int answered = 0;
  std::size_t share = 0;
  {
    FewDescriptors few(spare_for_twice_the_outbound_share());
    ASSERT_TRUE(few.lowered());
    share = host::runtime::split_open_files(*host::runtime::open_files_limit()).outbound;
    const int calls = static_cast<int>(3 * share);
    // Made once the limit is lowered: a client takes its share at its first call.
    CurlClient client;
    host::runtime::Executor executor(2, static_cast<std::size_t>(calls));
    std::vector<host::runtime::Future<int>> statuses;
    for (int i = 0; i < calls; ++i) {
      statuses.push_back(executor.submit([&] {
        return client.perform({.url = service.base_url() + "/x", .timeout = vesk::testing::kHangGuard}).status;
      }));
    }
    for (auto& status : statuses) answered += status.get() == 200 ? 1 : 0;
    EXPECT_EQ(answered, calls);
  }
  EXPECT_LE(static_cast<std::size_t>(most.load()), share) << "more connections at once than the outbound share";
  EXPECT_LE(service.connections(), share)
      << "calls past the share opened connections of their own rather than taking those the calls before left";
  EXPECT_EQ(outbound_sockets_open(), before) << "the client's sockets, all closed, are not all counted back";
}

// Every outbound socket is counted back once closed, however it ends: a
// connection refused, one the service closes after its answer, one kept
// alive until its client goes.
TEST(CurlClientFibers, EveryOutboundSocketIsCountedBackWhenItCloses) {
  const fakes::RawService service([](fakes::RawConnection& connection) {
    const std::string request = connection.read_request();
    if (request.find("/close") != std::string::npos) {
      (void)connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    while (connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") &&
           !connection.read_request().empty()) {
    }
  });
  const int refusing_port = [] {
    const fakes::RawService gone([](fakes::RawConnection&) {});
    return gone.port();
  }();
  struct Case {
    const char* what;
    std::string url;
    bool answered;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refusing_port) + "/x", false},
      {"closed by the service", service.base_url() + "/close", true},
      {"kept alive", service.base_url() + "/keep", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = outbound_sockets_open();
    {
      CurlClient client;
      host::runtime::Executor executor(2);
      const bool answered = executor
                                .submit([&] {
                                  try {
                                    return client.perform({.url = c.url}).status == 200;
                                  } catch (const TransportError&) {
                                    return false;
                                  }
                                })
                                .get();
      EXPECT_EQ(answered, c.answered);
    }
    EXPECT_EQ(outbound_sockets_open(), before);
  }
}

TEST_P(CurlClientTest, PinnedAddressIsContactedUnderTheUrlsHostName) {
  server.on("GET", "/who", [](const RecordedRequest& r) { return Reply::text(r.header("Host")); });
  const std::string pinned_url = "http://pinned.test:" + std::to_string(server.port()) + "/who";

  Request pinned{.url = pinned_url, .connect_timeout = vesk::testing::kHangGuard, .timeout = vesk::testing::kHangGuard};
  pinned.connect_address = "127.0.0.1";
  const Response response = client.perform(pinned);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "pinned.test:" + std::to_string(server.port()));

  // The pin lives only as long as its call: neither the pooled handle nor the
  // shared DNS cache remember it, so the unresolvable name fails again.
  Request unpinned = pinned;
  unpinned.connect_address.reset();
  EXPECT_THROW((void)client.perform(unpinned), TransportError);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_P(CurlClientTest, PinThatIsNotAnIpAddressIsRefusedBeforeSending) {
  for (const char* address : {"", "localhost", "127.0.0.1:80", "[::1]", "127.0.0.1,10.0.0.1", "::1%lo"}) {
    SCOPED_TRACE(address);
    Request request{.url = url("/")};
    request.connect_address = address;
    EXPECT_THROW((void)client.perform(request), std::invalid_argument);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Accepts one connection on the IPv6 loopback (the fakes listen on IPv4 only),
// keeps its request head and answers 204.
class Ipv6Listener {
 public:
  Ipv6Listener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin6_port);
    worker_ = std::thread([this] { serve_one(); });
  }
  ~Ipv6Listener() {
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Ipv6Listener(const Ipv6Listener&) = delete;
  Ipv6Listener& operator=(const Ipv6Listener&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Complete once the connection was served (joins the worker).
  [[nodiscard]] std::string head() {
    if (worker_.joinable()) worker_.join();
    return head_;
  }

 private:
  void serve_one() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(vesk::testing::kHangGuard.count())) != 1) return;
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[1024];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(vesk::testing::kHangGuard.count())) != 1) break;
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string_view answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::write(connection, answer.data(), answer.size());
    ::close(connection);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread worker_;
};

TEST(CurlClientPin, Ipv6AddressIsPinnedToo) {
  Ipv6Listener listener;
  if (listener.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  CurlClient client;
  Request request{.url = "http://pinned6.test:" + std::to_string(listener.port()) + "/six",
                  .connect_timeout = vesk::testing::kHangGuard,
                  .timeout = vesk::testing::kHangGuard};
  request.connect_address = "::1";
  EXPECT_EQ(client.perform(request).status, 204);
  const std::string head = listener.head();
  EXPECT_TRUE(head.starts_with("GET /six HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: pinned6.test:" + std::to_string(listener.port()) + "\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace vesk::http
