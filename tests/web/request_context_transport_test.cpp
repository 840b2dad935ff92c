// Every job the transport starts for a request (the check of its head and
// the look-up that check makes on a lane, the decoding of its body) runs in
// the request's one context: it logs under the request's id, stops when the
// peer hangs up or the request's time runs out, and counts against the
// caller the transport knows.

#include "fakes/hang_guard.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "fakes/comes_true.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"
#include "raw_http.hpp"
#include "web/content_coding.hpp"
#include "web/errors.hpp"
#include "web/http_server.hpp"
#include "web/trusted_proxies.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vesk::web {
namespace {

using namespace std::chrono_literals;
using testing::raw_exchange;
using testing::RawConnection;

// What one job saw of the context it ran in.
struct Seen {
  std::string request_id;
  bool deadline = false;
  host::runtime::MemoryOwner owner;

  static Seen here() {
    const auto context = host::runtime::current_context();
    return {context.request_id(), static_cast<bool>(context.deadline()), host::runtime::current_memory_owner()};
  }
};

// A keyed route whose head check looks its caller up on the store lane, as
// the key check does, and whose route notes the request it serves.
struct KeyedServer {
  std::mutex mutex;
  Seen check;
  Seen look_up;
  Seen route;
  std::atomic<bool> checked{false};
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;

  KeyedServer() {
    RouteOptions options;
    options.head_check = [this](const Request&) {
      {
        const std::lock_guard lock(mutex);
        check = Seen::here();
      }
      host::logger("test")->info("checking the head");
      host::runtime::run_blocking(host::runtime::Lane::store, [this] {
        host::logger("test")->info("looking the key up");
        const std::lock_guard lock(mutex);
        look_up = Seen::here();
      });
      checked = true;
      return HeadPass{};
    };
    app->post(
        "/keyed",
        [this](Request& request) {
          const std::lock_guard lock(mutex);
          route = Seen::here();
          return text_response(std::to_string(request.body.size()));
        },
        options);
    server = std::make_unique<HttpServer>(app, ServerSettings{});
    port = server->start("127.0.0.1", 0);
  }
};

TEST(RequestContextTransportTest, TheHeadCheckAndItsLaneLookUpRunInTheRequestsContext) {
  KeyedServer keyed;
  const host::LogCapture capture;
  RawConnection connection(keyed.port);
  // The body is still to come when the head is read, so the head is checked first.
  ASSERT_TRUE(connection.send("POST /keyed HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(vesk::testing::comes_true([&] { return keyed.checked.load(); }));
  ASSERT_TRUE(connection.send("hello"));
  ASSERT_FALSE(connection.read_until("\r\n\r\n5").empty()) << connection.received();

  const std::lock_guard lock(keyed.mutex);
  const std::string& id = keyed.route.request_id;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(keyed.check.request_id, id);
  EXPECT_EQ(keyed.look_up.request_id, id);
  EXPECT_TRUE(keyed.check.deadline) << "the check runs within the request's time";
  EXPECT_TRUE(keyed.look_up.deadline);
  // No key is verified yet: the caller's address pays.
  const auto address = host::runtime::MemoryBudget::address_owner(address_share_key("127.0.0.1"));
  EXPECT_EQ(keyed.check.owner, address);
  EXPECT_EQ(keyed.look_up.owner, address);
  const auto lines = capture.lines_of_request(id);
  for (const char* line : {"test|info|checking the head", "test|info|looking the key up"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

// A peer that hangs up while its head is checked stops the look-up the
// check waits for, as it would stop its route's.
TEST(RequestContextTransportTest, AHangUpReachesTheHeadChecksLaneLookUp) {
  auto app = std::make_shared<App>();
  std::promise<void> looking;
  std::promise<host::runtime::StopReason> stopped;
  RouteOptions options;
  options.head_check = [&](const Request&) {
    host::runtime::run_blocking(host::runtime::Lane::store, [&] {
      looking.set_value();
      const bool seen = vesk::testing::comes_true([] { return host::runtime::current_context().stopped(); });
      const auto requester = host::runtime::current_requester();
      stopped.set_value(seen && requester ? requester->stop_reason() : host::runtime::StopReason::none);
    });
    return HeadPass{};
  };
  app->post("/keyed", [](Request&) { return text_response("ran"); }, options);
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);

  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string head = "POST /keyed HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  ASSERT_EQ(::send(peer, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  auto started = looking.get_future();
  ASSERT_EQ(started.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  // Reset, not a polite close: the peer is gone.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(peer);
  auto reason = stopped.get_future();
  ASSERT_EQ(reason.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(reason.get(), host::runtime::StopReason::hung_up);
}

// The request's time as the server is configured, for one test.
class RequestTime {
 public:
  explicit RequestTime(std::chrono::seconds time) {
    host::runtime::WorkLimits limits = host::runtime::work_limits();
    limits.request_timeout = time;
    host::runtime::set_work_limits(limits);
  }
  ~RequestTime() { host::runtime::set_work_limits(saved_); }
  RequestTime(const RequestTime&) = delete;
  RequestTime& operator=(const RequestTime&) = delete;

 private:
  host::runtime::WorkLimits saved_ = host::runtime::work_limits();
};

// A request whose time is up before its head check or its decoding starts
// is answered as out of time, its route never run.
TEST(RequestContextTransportTest, TheRequestsTimeBoundsItsHeadCheckAndItsDecoding) {
  auto app = std::make_shared<App>();
  std::atomic<int> ran{0};
  RouteOptions checked;
  checked.head_check = [](const Request&) {
    host::runtime::run_blocking(host::runtime::Lane::store, [] {});
    return HeadPass{};
  };
  const auto route = [&ran](Request& request) {
    ++ran;
    return text_response(std::to_string(request.body.size()));
  };
  app->post("/checked", route, checked);
  app->post("/open", route);
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);
  const RequestTime none(0s);

  struct Case {
    const char* name;
    std::string request;
  };
  const std::string packed = gzip_compress("hello");
  const Case cases[] = {
      // The body is still to come, so the head is checked before it is read.
      {"the head check's look-up", "POST /checked HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"},
      {"the decoding of a body",
       "POST /open HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(packed.size()) + "\r\n\r\n" + packed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = raw_exchange(port, c.request);
    EXPECT_EQ(answer.status, 504) << answer.head << answer.body;
  }
  EXPECT_EQ(ran.load(), 0);
}

// What the transport and the app log about one request (an answer they had
// to mend, a stream cut short, a route that failed, a check's refusal the
// socket share answers) names the request once: through the context it is
// logged in, never in its text.
TEST(RequestContextTransportTest, LinesAboutARequestNameItThroughItsContext) {
  auto app = std::make_shared<App>();
  std::mutex mutex;
  std::map<std::string, std::string> ids;  // by path: the request id its work ran under
  const auto note = [&](const std::string& path) {
    const std::lock_guard lock(mutex);
    ids[path] = host::runtime::current_context().request_id();
  };
  app->get("/invalid-status", [&](Request&) {
    note("/invalid-status");
    Response response = text_response("x");
    response.status = 42;
    return response;
  });
  app->get("/invalid-field", [&](Request&) {
    note("/invalid-field");
    Response response = text_response("x");
    response.headers.set("x-odd", "a\r\nb");
    return response;
  });
  app->get("/stream-fails", [&](Request&) {
    note("/stream-fails");
    return streaming_response([](const ChunkWriter&) { throw std::runtime_error("producer failed"); }, "text/plain");
  });
  app->get("/crash", [&](Request&) -> Response {
    note("/crash");
    throw std::runtime_error("route failed");
  });
  RouteOptions refusing;
  refusing.head_check = [&](const Request&) -> HeadPass {
    note("/refused");
    throw HttpError(401, "no", {{"x-odd", "a\r\nb"}});
  };
  app->post("/refused", [](Request&) { return text_response("ran"); }, refusing);
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);
  const host::LogCapture capture;

  struct Case {
    const char* path;
    std::string request;
    const char* line;
  };
  const Case cases[] = {
      {"/invalid-status", "GET /invalid-status HTTP/1.1\r\nHost: x\r\n\r\n",
       "web|error|answered with invalid status 42"},
      {"/invalid-field", "GET /invalid-field HTTP/1.1\r\nHost: x\r\n\r\n",
       "web|warning|dropped an answer header field that is not valid HTTP"},
      {"/stream-fails", "GET /stream-fails HTTP/1.1\r\nHost: x\r\n\r\n",
       "web|error|streamed answer failed; connection aborted"},
      {"/crash", "GET /crash HTTP/1.1\r\nHost: x\r\n\r\n",
       "web|error|GET /crash failed with an unhandled std::runtime_error"},
      // The body is still to come, so the check refuses from the head and
      // the socket share writes the refusal.
      {"/refused", "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
       "web|warning|dropped an answer header field that is not valid HTTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    (void)raw_exchange(port, c.request);
    std::string id;
    {
      const std::lock_guard lock(mutex);
      id = ids[c.path];
    }
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(vesk::testing::comes_true([&] {
      const auto lines = capture.lines_of_request(id);
      return std::find(lines.begin(), lines.end(), c.line) != lines.end();
    })) << c.line;
    EXPECT_FALSE(capture.contains(id)) << "the line writes the request id itself";
  }
}

}  // namespace
}  // namespace vesk::web
