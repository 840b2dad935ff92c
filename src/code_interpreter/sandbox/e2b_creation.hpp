#pragma once
// A sandbox creation at the E2B service, waited for by its run only while
// the run's time lasts (http::await_answer). The service may answer later
// than that, after the run gave up, with a sandbox that costs the account
// until it ends: the answer is awaited for `within` whatever becomes of the
// run, and one nobody waits for any more goes to `unwanted`, which ends that
// sandbox.

#include "http/request.hpp"
#include "http/response.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace vesk::host::runtime {
class Executor;
}
namespace vesk::http {
class Client;
}

namespace vesk::code_interpreter::sandbox {

// What the run is given when the service answered before its time ran out.
// Throws SandboxServiceTimeout (504) when the run's time ran out first or
// the service gave no answer within `within`, RequesterStopped when the
// run's caller hung up or the process stops, and what the call threw
// otherwise. `request`'s own timeout is set to `within`.
[[nodiscard]] http::Response await_creation(std::shared_ptr<http::Client> client, host::runtime::Executor& executor,
                                            http::Request request, std::chrono::seconds within,
                                            std::function<void(const http::Response&)> unwanted);

}  // namespace vesk::code_interpreter::sandbox
