#include "code_interpreter/sandbox/e2b_creation.hpp"

#include "code_interpreter/sandbox/sandbox.hpp"
#include "http/client.hpp"
#include "http/late_answer.hpp"

#include <utility>

namespace vesk::code_interpreter::sandbox {

http::Response await_creation(std::shared_ptr<http::Client> client, host::runtime::Executor& executor,
                              http::Request request, std::chrono::seconds within,
                              std::function<void(const http::Response&)> unwanted) {
  request.timeout = within;
  try {
    return http::await_answer(
        executor, "creating an E2B sandbox", within,
        [client = std::move(client), request = std::move(request)] { return client->perform(request); },
        std::move(unwanted));
  } catch (const http::AnswerNotAwaited&) {
    throw SandboxServiceTimeout("E2B did not answer the sandbox creation in time");
  }
}

}  // namespace vesk::code_interpreter::sandbox
