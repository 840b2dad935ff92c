// What one hostile POST may cost: batch length, the caller check, the request's
// deadline and the memory a serving thread keeps afterwards.

#include "host/errors.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/server.hpp"
#include "web/client_presence.hpp"
#include "web/in_process_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::mcp_protocol {
namespace {

using namespace std::chrono_literals;

const web::Headers kJsonHeaders{{"Content-Type", "application/json"},
                                {"Accept", "application/json, text/event-stream"}};

std::string batch_of(std::size_t count, const std::string& method, const std::string& params = "{}") {
  std::string body = "[";
  for (std::size_t i = 0; i < count; ++i) {
    body += (i == 0 ? "" : ",") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i + 1) +
            R"(,"method":")" + method + R"(","params":)" + params + "}";
  }
  return body + "]";
}

// Resident set of this process in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A server with a tool that counts its calls and one whose description is
// large, so that tools/list answers weigh something.
struct Fixture {
  explicit Fixture(HttpAppOptions options = {}) : app(std::make_shared<web::App>()) {
    server->add_tool(make_tool("count", std::nullopt, "count", {}, record::Type::any(),
                               [this](Context&, const json::Object&) -> json::Value { return ++calls; }));
    server->add_tool(make_tool("slow", std::nullopt, "slow", {}, record::Type::any(),
                               [this](Context&, const json::Object&) -> json::Value {
                                 std::this_thread::sleep_for(20ms);
                                 return ++calls;
                               }));
    server->add_tool(make_tool("bulky", std::string(4096, 'd'), "bulky", {}, record::Type::any(),
                               [](Context&, const json::Object&) -> json::Value { return nullptr; }));
    options.endpoint_path = "/mcp";
    app->mount("/demo", make_http_app(server, std::move(options)));
  }

  web::Response post(const std::string& body, web::Headers headers = kJsonHeaders) const {
    return client.post("/demo/mcp", body, std::move(headers));
  }

  std::atomic<int> calls = 0;
  std::shared_ptr<Server> server = std::make_shared<Server>("vesk_demo");
  std::shared_ptr<web::App> app;
  web::InProcessClient client{app};
};

TEST(McpBatchLimitsTest, BatchLongerThanTheCapIsRefusedWholeBeforeAnyCallRuns) {
  Fixture fixture(HttpAppOptions{.max_batch_length = 3});
  const auto call = R"({"name":"count"})";

  const auto refused = fixture.post(batch_of(4, "tools/call", call));
  EXPECT_EQ(refused.status, 400);
  const auto refusal = refused.json_body();
  EXPECT_EQ(refusal.at("error").at("code"), -32600);
  EXPECT_EQ(refusal.at("error").at("message"), "Invalid Request: a batch may hold at most 3 messages");
  EXPECT_EQ(fixture.calls, 0);

  const auto served = fixture.post(batch_of(3, "tools/call", call));
  EXPECT_EQ(served.status, 200);
  const auto served_answers = served.json_body();
  EXPECT_EQ(served_answers.as_array().size(), 3U);
  EXPECT_EQ(fixture.calls, 3);
  EXPECT_EQ(HttpAppOptions{}.max_batch_length, 20U);
}

TEST(McpBatchLimitsTest, BatchCallerIsCheckedOnceBeforeAnyCallAndSingleMessagesAreNotAffected) {
  Fixture fixture;
  std::atomic<int> checks = 0;
  fixture.server->set_batch_caller_check([&](web::Request* request, const std::shared_ptr<AccessToken>&) {
    ++checks;
    if (request == nullptr || !request->headers.contains("x-api-key")) {
      throw host::UnauthorizedException("Invalid API key.");
    }
  });

  const auto refused = fixture.post(batch_of(5, "tools/call", R"({"name":"count"})"));
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(fixture.calls, 0);
  EXPECT_EQ(checks, 1);

  auto with_key = kJsonHeaders;
  with_key.add("X-Api-Key", "k");
  EXPECT_EQ(fixture.post(batch_of(5, "tools/call", R"({"name":"count"})"), with_key).status, 200);
  EXPECT_EQ(fixture.calls, 5);
  EXPECT_EQ(checks, 2);

  // One message is the tool's own business (tools/list needs no key).
  EXPECT_EQ(fixture.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 200);
  EXPECT_EQ(checks, 2);
}

TEST(McpBatchLimitsTest, CallsNotStartedByTheDeadlineAreAnsweredAsTimedOutNotRun) {
  Fixture fixture(HttpAppOptions{.max_batch_length = 500, .request_deadline = 100ms});
  const auto started = std::chrono::steady_clock::now();
  // 500 calls of 20 ms would hold the thread for 10 s.
  const auto response = fixture.post(batch_of(500, "tools/call", R"({"name":"slow"})"));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(response.status, 200);
  const auto body = response.json_body();
  const auto& answers = body.as_array();
  ASSERT_EQ(answers.size(), 500U);
  EXPECT_LT(fixture.calls, 100);
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(answers.front().as_object().contains("result"));
  EXPECT_EQ(answers.back().at("id"), 500);
  EXPECT_EQ(answers.back().at("error").at("message"), "Request timed out: this call was not run");
}

TEST(McpBatchLimitsTest, BatchOfAClientThatHungUpIsNotRun) {
  Fixture fixture(HttpAppOptions{.max_batch_length = 500});
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ::close(sockets[1]);  // the peer hangs up before its batch is served
  {
    const web::ServingClient serving(sockets[0]);
    (void)fixture.post(batch_of(500, "tools/call", R"({"name":"slow"})"));
  }
  ::close(sockets[0]);
  EXPECT_EQ(fixture.calls, 0);
}

TEST(McpBatchLimitsTest, ServingThreadsGiveBackTheMemoryOfLargeAnswers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  // The cap is raised to let each request build a ~16 MB answer. Each thread
  // serves one in an arena of its own, then keeps a small allocation made
  // after it, as a serving thread keeps its connection and log state: freed
  // memory below it can only go back to the system when asked for.
  Fixture fixture(HttpAppOptions{.max_batch_length = 10000});
  const std::string big = batch_of(4000, "tools/list");
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> kept(kThreads);
  const auto before = resident_bytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(fixture.post(big).status, 200);
        kept[t].emplace_back(64, 'k');
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto after = resident_bytes();
  EXPECT_LT(after, before + (48U << 20)) << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace vesk::mcp_protocol
