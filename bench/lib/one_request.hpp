#pragma once
// The work of one request, for a benchmark that calls what a route or a task
// does without the server around it. The server opens a context where work
// enters (the transport for each request it serves, the task runner for each
// run) and a fan-out runs only inside one: its requester bounds the helpers
// of every fan-out of that request, nested ones included. Opened on the
// thread the request's work starts on, one per request measured side by
// side, so each gets its own bound as it would when served. Nobody hangs up
// on it and no deadline ends it: the benchmark times the work, not its limit.
//
//   const bench::OneRequest request;
//   (void)github::run_search(...);

#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"

#include <memory>

namespace vesk::bench {

class OneRequest {
 public:
  OneRequest() : scope_(host::runtime::WorkContext{std::make_shared<host::runtime::Requester>()}) {}
  OneRequest(const OneRequest&) = delete;
  OneRequest& operator=(const OneRequest&) = delete;

 private:
  host::runtime::ContextScope scope_;
};

}  // namespace vesk::bench
