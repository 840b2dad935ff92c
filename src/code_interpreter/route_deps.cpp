#include "code_interpreter/route_deps.hpp"

#include "code_interpreter/sandbox/sandbox.hpp"
#include "code_interpreter/services/code_runner.hpp"

namespace vesk::code_interpreter {

std::function<RunnerRef(const common::Caller&)> admit(RunnerRef runner) {
  return [runner = std::move(runner)](const common::Caller& caller) {
    if (!caller.is_master_key()) (void)caller.user_id();
    if (!runner->accepts_runs()) throw sandbox::SandboxRefusal("Code Interpreter Plugin is disabled.", 503);
    return runner;
  };
}

}  // namespace vesk::code_interpreter
