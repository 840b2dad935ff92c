// What one hostile POST may cost: batch length, the caller check, the request's
// deadline and the memory a serving thread keeps afterwards.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_socket.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "fakes/process_status.hpp"
#include "host/errors.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/allocator.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"
#include "json/value_budget.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/server.hpp"
#include "web/peer_presence.hpp"
#include "web/content_coding.hpp"
#include "web/http_server.hpp"
#include "web/in_process_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vesk::mcp_protocol {
namespace {

using namespace std::chrono_literals;

const web::Headers kBatchJsonHeaders{{"Content-Type", "application/json"},
                                {"Accept", "application/json, text/event-stream"}};

std::string batch_of(std::size_t count, const std::string& method, const std::string& params = "{}") {
  std::string body = "[";
  for (std::size_t i = 0; i < count; ++i) {
    body += (i == 0 ? "" : ",") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i + 1) +
            R"(,"method":")" + method + R"(","params":)" + params + "}";
  }
  return body + "]";
}

// A server with a tool that counts its calls and one whose description is
// large, so that tools/list answers weigh something.
struct Fixture {
  explicit Fixture(HttpAppOptions options = {}) : app(std::make_shared<web::App>()) {
    server->add_tool(make_tool("count", std::nullopt, "count", {}, record::Type::any(),
                               [this](Context&, const json::Object&) -> json::Value { return ++calls; }));
    server->add_tool(make_tool("slow", std::nullopt, "slow", {}, record::Type::any(),
                               [this](Context&, const json::Object&) -> json::Value {
                                 host::runtime::sleep_for(50ms);
                                 return ++calls;
                               }));
    server->add_tool(make_tool("bulky", std::string(4096, 'd'), "bulky", {}, record::Type::any(),
                               [](Context&, const json::Object&) -> json::Value { return nullptr; }));
    options.endpoint_path = "/mcp";
    app->mount("/demo", make_http_app(server, std::move(options)));
  }

  web::Response post(const std::string& body, web::Headers headers = kBatchJsonHeaders) const {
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
  const auto& point = host::runtime::shedding_point(host::runtime::ShedAt::mcp_batch_length);
  const std::size_t refused_before = point.refused();

  const auto refused = fixture.post(batch_of(4, "tools/call", call));
  EXPECT_EQ(refused.status, 400);
  const auto refusal = refused.json_body();
  EXPECT_EQ(refusal.at("error").at("code"), -32600);
  EXPECT_EQ(refusal.at("error").at("message"),
            "Invalid Request: a batch may hold at most 3 messages (VESK_MCP_MAX_BATCH_LENGTH)");
  EXPECT_EQ(fixture.calls, 0);
  // Listed with the other places that shed load, with its bound and refusal.
  EXPECT_EQ(point.bound(), 3U);
  EXPECT_EQ(point.refused(), refused_before + 1);

  const auto served = fixture.post(batch_of(3, "tools/call", call));
  EXPECT_EQ(served.status, 200);
  const auto served_answers = served.json_body();
  EXPECT_EQ(served_answers.as_array().size(), 3U);
  EXPECT_EQ(fixture.calls, 3);
  EXPECT_EQ(HttpAppOptions{}.max_batch_length, 20U);
}

// The caller's key is checked once per request, before any call runs: a
// batch is served only once it passed, while a single message that needs no
// key (tools/list) is still answered when it did not.
TEST(McpBatchLimitsTest, CallerIsCheckedOnceBeforeAnyCallAndOnlyABatchNeedsItToPass) {
  Fixture fixture;
  std::atomic<int> checks = 0;
  fixture.server->set_caller_check([&](web::Request* request, const std::shared_ptr<AccessToken>&) {
    ++checks;
    if (request == nullptr || !request->headers.contains("x-api-key")) {
      throw host::UnauthorizedException("Invalid API key.");
    }
    return VerifiedCaller{.owner = host::runtime::MemoryBudget::owner_of("k", ""), .key = {}};
  });

  const auto refused = fixture.post(batch_of(5, "tools/call", R"({"name":"count"})"));
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(fixture.calls, 0);
  EXPECT_EQ(checks, 1);

  auto with_key = kBatchJsonHeaders;
  with_key.add("X-Api-Key", "k");
  EXPECT_EQ(fixture.post(batch_of(5, "tools/call", R"({"name":"count"})"), with_key).status, 200);
  EXPECT_EQ(fixture.calls, 5);
  EXPECT_EQ(checks, 2);

  // One message is the tool's own business (tools/list needs no key).
  EXPECT_EQ(fixture.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 200);
  EXPECT_EQ(checks, 3);
}

TEST(McpBatchLimitsTest, CallsNotStartedByTheDeadlineAreAnsweredAsTimedOutNotRun) {
  // The request's time runs from before its batch is read, which a busy
  // machine may take longer than any time set here: a try whose time ran out
  // before its first call started proves nothing, and is made again with
  // twice the time. The calls take at least 50 ms each, so no more than
  // 20 a second can start, far from all 500 within the longest try.
  bool first_call_ran = false;
  for (auto time = std::chrono::milliseconds(2s); !first_call_ran && time <= 8s; time *= 2) {
    SCOPED_TRACE(time.count());
    Fixture fixture(HttpAppOptions{.max_batch_length = 500, .request_deadline = time});
    const auto response = fixture.post(batch_of(500, "tools/call", R"({"name":"slow"})"));

    ASSERT_EQ(response.status, 200);
    const auto body = response.json_body();
    const auto& answers = body.as_array();
    ASSERT_EQ(answers.size(), 500U);
    first_call_ran = answers.front().as_object().contains("result");
    EXPECT_LT(fixture.calls, 50 * time / 1s);
    EXPECT_EQ(answers.back().at("id"), 500);
    EXPECT_EQ(answers.back().at("error").at("message"), "Request timed out: this call was not run");
  }
  EXPECT_TRUE(first_call_ran) << "no try's first call started within its time";
}

// A body whose values would take more than the memory budget holds is refused as
// its parse reaches the budget, before any of it runs, naming the setting.
TEST(McpBatchLimitsTest, BodyWhoseValuesPassTheMemoryBudgetIsRefusedAsItIsParsed) {
  Fixture fixture;
  std::string body = "[";
  while (body.size() < (2u << 20)) body += "[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]],";
  body += R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count"}}])";
  constexpr std::size_t kBudget = std::size_t{8} << 20;  // the parse would take about 32 MiB
  const fakes::MemoryBudgetLimits budget(kBudget, kBudget, kBudget);
  const auto response = fixture.post(body);
  EXPECT_EQ(response.status, 413);
  const auto refusal = response.json_body();
  EXPECT_EQ(refusal.at("error").at("code"), -32600);
  EXPECT_NE(std::string(refusal.at("error").at("message").as_string()).find("VESK_MEMORY_BUDGET_MB"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(fixture.calls, 0);
  EXPECT_EQ(host::runtime::memory_budget().used(host::runtime::HeldFor::parsed_value), 0u);
}

// Answers are counted as they are written: once they reach the bound, the requests left
// get an error naming it and are not run; notifications still get nothing.
// A batch's answer is counted as it is built: once the memory budget refuses
// more of it, the calls left are answered naming the setting, not run. Each of
// them alone fits, so each is told to try again, never that it cannot succeed.
TEST(McpBatchLimitsTest, CallsPastWhatTheMemoryBudgetHoldsAreAnsweredWithTheSettingNotRun) {
  // Answers of a fifth of the budget fill it a few at a time; of three fifths,
  // the second passes the whole budget, though each alone fits.
  for (const std::size_t answer_bytes : {std::size_t{100} << 10, std::size_t{300} << 10}) {
    SCOPED_TRACE(answer_bytes);
    Fixture fixture;
    fixture.server->add_tool(make_tool("large", std::nullopt, "large", {}, record::Type::any(),
                                       [&](Context&, const json::Object&) -> json::Value {
                                         ++fixture.calls;
                                         return json::String(std::string(answer_bytes, 'l'));
                                       }));
    const fakes::MemoryBudgetLimits budget(512 * 1024, 512 * 1024, 512 * 1024);
    const auto response = fixture.post(batch_of(10, "tools/call", R"({"name":"large"})"));
    ASSERT_EQ(response.status, 200);
    const auto answers = response.json_body();
    ASSERT_EQ(answers.as_array().size(), 10U);
    EXPECT_GT(fixture.calls, 0);
    EXPECT_LT(fixture.calls, 10);
    for (int i = fixture.calls; i < 10; ++i) {
      const auto& message = answers.as_array()[static_cast<std::size_t>(i)].at("error").at("message").as_string();
      EXPECT_NE(std::string(message).find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << message;
      EXPECT_NE(std::string(message).find("try again"), std::string::npos) << message;
      EXPECT_EQ(std::string(message).find("cannot succeed"), std::string::npos) << message;
      EXPECT_TRUE(std::string(message).ends_with("this call was not run")) << message;
    }
    EXPECT_EQ(host::runtime::memory_budget().used(host::runtime::HeldFor::answer), 0u);
  }
}

// The room a call's answer may take is counted before the call runs, as
// long as the longest answer so far: each call after the first finds its
// answer's room already held, and the answers never hold more than the
// budget, so a batch stops before it makes what would pass it rather than
// being counted past it once made.
TEST(McpBatchLimitsTest, RoomForACallsAnswerIsCountedBeforeItRuns) {
  constexpr std::size_t kAnswerBytes = std::size_t{40} << 10;
  constexpr std::size_t kBudget = std::size_t{512} << 10;
  Fixture fixture;
  std::vector<std::size_t> held_at_start;
  fixture.server->add_tool(make_tool("large", std::nullopt, "large", {}, record::Type::any(),
                                     [&](Context&, const json::Object&) -> json::Value {
                                       ++fixture.calls;
                                       held_at_start.push_back(
                                           host::runtime::memory_budget().used(host::runtime::HeldFor::answer));
                                       return json::String(std::string(kAnswerBytes, 'l'));
                                     }));
  const fakes::MemoryBudgetLimits budget(kBudget, kBudget, kBudget);
  const auto response = fixture.post(batch_of(20, "tools/call", R"({"name":"large"})"));
  ASSERT_EQ(response.status, 200);
  ASSERT_EQ(response.json_body().as_array().size(), 20U);
  ASSERT_GT(fixture.calls, 2);
  EXPECT_LT(fixture.calls, 20);
  for (std::size_t i = 1; i < held_at_start.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(held_at_start[i], (i + 1) * kAnswerBytes);
    EXPECT_LE(held_at_start[i], kBudget);
  }
  EXPECT_EQ(host::runtime::memory_budget().used(host::runtime::HeldFor::answer), 0u);
}

TEST(McpBatchLimitsTest, CallsPastTheBatchAnswerBoundAreAnsweredWithTheBoundNotRun) {
  Fixture fixture(HttpAppOptions{.max_batch_answer_bytes = 3000});
  const auto& point = host::runtime::shedding_point(host::runtime::ShedAt::mcp_batch_answer_bytes);
  const std::size_t refused_before = point.refused();
  fixture.server->add_tool(make_tool("kilobyte", std::nullopt, "kilobyte", {}, record::Type::any(),
                                     [&](Context&, const json::Object&) -> json::Value {
                                       ++fixture.calls;
                                       return json::String(std::string(1000, 'k'));
                                     }));
  std::string body = batch_of(6, "tools/call", R"({"name":"kilobyte"})");
  body.pop_back();
  body += R"(,{"jsonrpc":"2.0","method":"notifications/initialized"}])";

  const auto response = fixture.post(body);
  ASSERT_EQ(response.status, 200);
  const auto answers = response.json_body();
  ASSERT_EQ(answers.as_array().size(), 6U);
  // The third answer passes 3000 bytes; one answer may pass the bound, no more.
  EXPECT_EQ(fixture.calls, 3);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto& answer = answers.as_array()[i];
    EXPECT_EQ(answer.at("id"), static_cast<std::int64_t>(i + 1));
    if (i < 3) {
      EXPECT_EQ(answer.at("result").at("content").at(0).at("text").as_string(), '"' + std::string(1000, 'k') + '"');
    } else {
      EXPECT_EQ(answer.at("error").at("code"), -32000);
      EXPECT_EQ(answer.at("error").at("message"),
                "Batch answer too large: the answers of one batch may hold at most 3000 bytes "
                "(VESK_MCP_MAX_BATCH_ANSWER_BYTES); this call was not run");
    }
  }
  EXPECT_EQ(point.bound(), 3000U);
  EXPECT_GE(point.refused(), refused_before + 3);
  EXPECT_EQ(HttpAppOptions{}.max_batch_answer_bytes, 64U << 20);
}

// A call that runs until the request's time is out (as a call does that waits on an
// outside service) leaves the rest of its batch not run.
TEST(McpBatchLimitsTest, CallsAfterOneThatRanToTheRequestersDeadlineAreNotRun) {
  // The request's time runs from before its batch is read, which a busy
  // machine may take longer than any time set here: a try whose time ran out
  // before its first call started proves nothing, and is made again with
  // twice the time.
  bool first_call_ran = false;
  for (auto time = std::chrono::milliseconds(2s); !first_call_ran && time <= vesk::testing::kHangGuard; time *= 2) {
    SCOPED_TRACE(time.count());
    Fixture fixture(HttpAppOptions{.request_deadline = time});
    fixture.server->add_tool(make_tool("waits", std::nullopt, "waits", {}, record::Type::any(),
                                       [&](Context&, const json::Object&) -> json::Value {
                                         ++fixture.calls;
                                         const auto requester = host::runtime::current_requester();
                                         return requester &&
                                                vesk::testing::comes_true([&] { return requester->stopped(); });
                                       }));
    const auto response = fixture.post(batch_of(3, "tools/call", R"({"name":"waits"})"));
    ASSERT_EQ(response.status, 200);
    const auto answers = response.json_body();
    ASSERT_EQ(answers.as_array().size(), 3U);
    first_call_ran = fixture.calls > 0;
    if (!first_call_ran) continue;
    EXPECT_EQ(fixture.calls, 1);
    EXPECT_EQ(answers.at(0).at("result").at("content").at(0).at("text").as_string(), "true");
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(answers.at(i).at("error").at("message"), "Request timed out: this call was not run");
    }
  }
  EXPECT_TRUE(first_call_ran) << "no try's first call started within its time";
}

TEST(McpBatchLimitsTest, BatchOfAClientThatHungUpIsNotRun) {
  Fixture fixture(HttpAppOptions{.max_batch_length = 500});
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ::close(sockets[1]);  // the peer hangs up before its batch is served
  {
    const web::ServedPeer serving(sockets[0]);
    const host::runtime::ContextScope scope(serving.context());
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
  // serves two, keeping a small allocation made after each, as a serving
  // thread keeps its connection and log state among what it freed: the
  // allocator's decay gives the freed pages back by itself, as in the server.
  using fakes::resident_bytes;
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
  EXPECT_TRUE(vesk::testing::comes_true([&] { return resident_bytes() < before + (48U << 20); }))
      << "before " << (before >> 20) << " MiB, after " << (resident_bytes() >> 20) << " MiB";
}

// Sends one request to 127.0.0.1:port and reads the answer until the server
// closes or the hang guard passes.
std::string send_and_read(int port, const std::string& bytes) {
  const int fd = fakes::connect_and_send(port, bytes);
  if (fd < 0) return {};
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[8192];
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return received;
}

// A caller a batch would not be served for gets room for what it can send:
// a few compressed bytes that inflate to a huge batch are refused before
// they are inflated or parsed, and a long plain body before it is parsed.
TEST(McpBatchLimitsTest, BodiesOfCallersWithoutAValidKeyAreBoundedBeforeTheyAreDecodedOrParsed) {
#ifdef __SANITIZE_ADDRESS__
  constexpr bool kMeasureMemory = false;  // the sanitizer's allocator keeps freed memory on purpose
#else
  constexpr bool kMeasureMemory = true;
#endif
  Fixture fixture;
  const host::runtime::MemoryOwner good_owner = host::runtime::MemoryBudget::owner_of("good", "ada");
  fixture.server->set_caller_check([good_owner](web::Request* request, const std::shared_ptr<AccessToken>&) {
    if (request->headers.value_or("X-Api-Key", "") != "good") throw host::UnauthorizedException("Invalid API key.");
    return VerifiedCaller{.owner = good_owner, .key = {}};
  });
  web::HttpServer http(fixture.app, web::ServerSettings{});
  const int port = http.start("127.0.0.1", 0);
  auto post = [port](const std::string& body, const std::string& extra) {
    return send_and_read(port, "POST /demo/mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Accept: application/json, text/event-stream\r\nContent-Encoding: gzip\r\n" +
                              extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  // 30 MiB of small values in a few tens of kilobytes.
  std::string huge = "[";
  for (int i = 0; i < 15 * 1024 * 1024; ++i) huge += "0,";
  huge += "0]";
  const std::string bomb = web::gzip_compress(huge);
  huge = std::string();
  ASSERT_LT(bomb.size(), 64u * 1024);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts over from here
  const long before = fakes::status_kib("VmRSS");
  for (const char* key : {"", "X-Api-Key: wrong\r\n"}) {
    SCOPED_TRACE(key);
    const std::string answer = post(bomb, key);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
  }
  // Inflating and parsing it took hundreds of megabytes.
  if (kMeasureMemory) {
    EXPECT_LT(fakes::status_kib("VmHWM") - before, 64 * 1024);
  }
  EXPECT_EQ(fixture.calls, 0);

  // What such a caller can send still goes through (a single message: a
  // batch needs a key), and a caller with a valid key has the server's
  // limit (its batch is then refused for its length, once parsed).
  const std::string list = web::gzip_compress(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const std::string listed = post(list, "");
  EXPECT_TRUE(listed.starts_with("HTTP/1.1 200 ")) << listed.substr(0, 300);
  const std::string long_batch = web::gzip_compress(batch_of(5000, "tools/call", R"({"name":"count"})"));
  EXPECT_TRUE(post(long_batch, "X-Api-Key: good\r\n").starts_with("HTTP/1.1 400 "));

  // Served without the transport (or with the body in one piece), the
  // length is looked at before the text is parsed.
  const std::string plain = batch_of(5000, "tools/list");
  ASSERT_GT(plain.size(), HttpAppOptions::kDefaultMaxKeylessBodyBytes);
  const auto& keyless_bodies = host::runtime::shedding_point(host::runtime::ShedAt::keyless_body_bytes);
  const std::size_t refused_before = keyless_bodies.refused();
  EXPECT_EQ(fixture.post(plain).status, 413);
  EXPECT_EQ(keyless_bodies.refused(), refused_before + 1);
  EXPECT_EQ(keyless_bodies.bound(), HttpAppOptions::kDefaultMaxKeylessBodyBytes);
  web::Headers keyed = kBatchJsonHeaders;
  keyed.add("X-Api-Key", "good");
  EXPECT_EQ(fixture.post(plain, keyed).status, 400);

  // What the look at the head tells the transport: a body that follows the
  // head of a valid key counts against that key and user as it arrives (not
  // against the caller's address), a caller without one gets only the
  // keyless room, and either's message is parsed beside its text (so a body
  // that could never fit with its parse is refused as such).
  struct Case {
    const char* key;
    std::optional<host::runtime::MemoryOwner> owner;
    std::optional<std::size_t> max_body_bytes;
  };
  const Case cases[]{
      {"good", good_owner, std::nullopt},
      {"wrong", std::nullopt, HttpAppOptions::kDefaultMaxKeylessBodyBytes},
      {nullptr, std::nullopt, HttpAppOptions::kDefaultMaxKeylessBodyBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "no key");
    web::Headers headers = kBatchJsonHeaders;
    if (c.key) headers.add("X-Api-Key", c.key);
    const web::Request head = web::make_request("POST", "/demo/mcp", headers);
    const web::HeadVerdict verdict = fixture.app->head_check(head)(head);
    EXPECT_FALSE(verdict.refusal);
    EXPECT_EQ(verdict.passed.memory_owner, c.owner);
    EXPECT_EQ(verdict.max_body_bytes, c.max_body_bytes);
    EXPECT_TRUE(verdict.parses_body);
  }
}

}  // namespace
}  // namespace vesk::mcp_protocol
