#include "host/runtime/page_walk.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_stopped.hpp"
#include "web/app.hpp"
#include "web/headers.hpp"
#include "web/in_process_client.hpp"
#include "web/stop_answer.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace vesk::web {
namespace {

using host::runtime::StopReason;

// Work the runtime stopped or turned away, thrown out of a route, reaches the
// caller with the status of its reason and the runtime's own words; what may
// pass shortly says when to come back, what cannot pass never invites a retry.
TEST(StopAnswerTest, EachReasonBecomesItsAnswerAtTheRoute) {
  using host::runtime::RequesterStopped;
  using host::runtime::WorkRefused;
  struct Case {
    std::function<void()> stop;
    const char* detail;
    int status;
    bool retry_after;
  };
  const Case cases[] = {
      {[] { throw RequesterStopped("gone", StopReason::hung_up); }, "gone", 499, false},
      {[] { throw RequesterStopped("late", StopReason::deadline); }, "late", 504, false},
      {[] { throw RequesterStopped("stopping", StopReason::shutdown); }, "stopping", 503, true},
      {[] { throw WorkRefused("lane", StopReason::permits_taken); }, "lane", 503, true},
      {[] { throw WorkRefused("queue", StopReason::queue_full); }, "queue", 503, true},
      {[] { throw WorkRefused("memory", StopReason::memory_full); }, "memory", 503, true},
      {[] { throw WorkRefused("huge", StopReason::memory_never_fits); }, "huge", 413, false},
      {[] { throw host::runtime::PageCapReached("long"); }, "long", 422, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto app = std::make_shared<App>();
    app->get("/work", [&c](Request&) -> Response {
      c.stop();
      return text_response("done");
    });
    const Response answer = InProcessClient(app).get("/work");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json_body().at("detail").as_string(), c.detail);
    EXPECT_EQ(answer.headers.value_or("Retry-After", "none"), c.retry_after ? "1" : "none");
    // A failure answered later (a task's outcome) keeps the same status.
    try {
      c.stop();
    } catch (const std::exception& stopped) {
      EXPECT_EQ(status_for(stopped), c.status);
    }
  }
}

}  // namespace
}  // namespace vesk::web
