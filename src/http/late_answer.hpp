#pragma once
// An outside call that makes something at the service (a sandbox, a linked
// account), waited for by its requester only while the requester's time
// lasts. The service may answer later than that, after the requester gave
// up, having made something nobody will use: so the call is a detached step
// of its own on another fiber. It waits for the answer for `within` whatever
// becomes of the requester, and hands an answer nobody waits for any more to
// `unwanted`, which undoes what the service made.

#include "http/errors.hpp"
#include "http/response.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::host::runtime {
class Executor;
}

namespace vesk::http {

// The answer did not come while it was awaited: the requester's time, or the
// step's own, ran out first. The request went out, so the service may still
// act on it (what it makes then goes to `unwanted`).
class AnswerNotAwaited : public TimeoutError {
 public:
  explicit AnswerNotAwaited(const std::string& message) : TimeoutError(message, /*request_sent=*/true) {}
};

// `call`'s answer when it came before the requester stopped waiting. Throws
// AnswerNotAwaited when the requester's time ran out first, or `call` ran out
// of the step's time (`within`, which it must keep to: its own limit no
// longer); RequesterStopped when the requester hung up or the process stops;
// what `call` threw otherwise. `what` names the step in the log.
[[nodiscard]] Response await_answer(host::runtime::Executor& executor, std::string_view what,
                                    std::chrono::seconds within, std::function<Response()> call,
                                    std::function<void(const Response&)> unwanted);

}  // namespace vesk::http
