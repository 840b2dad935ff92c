// A step a job on a carrier hands back to its connection that throws (as
// running out of memory for what comes next would) ends that connection
// there, not at a deadline, and gives back all it held: its body's memory
// and spool bytes, its read buffer, its answer's room. The server serves on.

#include "fakes/comes_true.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "fakes/hang_guard.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "raw_http.hpp"
#include "web/content_coding.hpp"
#include "web/http_handed_back.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::handed_back {
namespace {

using http_transport::HandedBack;
using testing::kHangGuardMs;
using testing::RawConnection;
using vesk::testing::comes_true;

std::atomic<HandedBack> failing_step{HandedBack::head_verdict};

void fail_at(HandedBack step) {
  if (step == failing_step.load()) throw std::bad_alloc();
}

// While it lives, the step `step` throws wherever it is handed back.
class FaultAt {
 public:
  explicit FaultAt(HandedBack step) {
    failing_step = step;
    http_transport::handed_back_fault = &fail_at;
  }
  ~FaultAt() { http_transport::handed_back_fault = nullptr; }
  FaultAt(const FaultAt&) = delete;
  FaultAt& operator=(const FaultAt&) = delete;
};

std::string post(std::string_view path, std::string_view headers, std::string_view body, std::size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(body);
}

TEST(HandedBackTransportTest, AStepThatThrowsEndsItsConnectionAndGivesBackAllItHeld) {
  auto app = std::make_shared<App>();
  RouteOptions checked;
  checked.head_check = [](const Request&) { return HeadPass{}; };
  app->post("/checked", [](Request& r) { return text_response(std::to_string(r.body.size())); }, checked);
  app->post("/open", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  app->get("/ping", [](Request&) { return text_response("pong"); });
  ServerSettings settings;
  // Nothing ends by a timeout while the test runs: only the failure can end a connection.
  settings.read_timeout_seconds = 600;
  settings.body_timeout_seconds = 600;
  settings.write_timeout_seconds = 600;
  settings.keep_alive_seconds = 600;
  settings.max_public_body_bytes = settings.max_body_bytes;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);

  const std::string large(1024 * 1024, 'l');
  const std::string coded = gzip_compress(std::string(256 * 1024, 'c'));
  struct Case {
    const char* what;
    HandedBack step;
    std::string request;
  };
  const Case cases[] = {
      // Its body still to come, held back by the check.
      {"a head check's verdict", HandedBack::head_verdict, post("/checked", "", "", 10)},
      // Past its first piece: on disk, and more of it in memory.
      {"a piece written to the spool", HandedBack::piece_written,
       post("/open", "", std::string_view(large).substr(0, 256 * 1024), large.size())},
      {"a body decoded", HandedBack::body_decoded, post("/open", "Content-Encoding: gzip\r\n", coded, coded.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t memory_before = fakes::held_for_requests();
    const std::size_t spool_before = host::runtime::spool().used();
    {
      FaultAt fault(c.step);
      RawConnection connection(port);
      (void)connection.send(c.request);  // the server may end it before all is sent
      EXPECT_TRUE(connection.closed_by_server(kHangGuardMs)) << "left open for its deadline";
    }
    EXPECT_TRUE(comes_true(
        [&] {
          return fakes::held_for_requests() == memory_before && host::runtime::spool().used() == spool_before;
        },
        vesk::testing::kHangGuard, std::chrono::milliseconds(20)))
        << fakes::held_for_requests() << " held, " << memory_before << " before; "
        << host::runtime::spool().used() << " spooled, " << spool_before << " before";
  }
  RawConnection after(port);
  ASSERT_TRUE(after.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(after.read_until("pong").empty());
}

}  // namespace
}  // namespace vesk::web::handed_back
