#pragma once
// What the plugin's route group is built from: the admitted caller gets the
// one code runner of the server.

#include "common/route_deps.hpp"

#include <functional>
#include <memory>

namespace vesk::code_interpreter {

namespace services {
class CodeRunner;
}

using RunnerRef = std::shared_ptr<const services::CodeRunner>;
using RouteDeps = common::RouteDeps<RunnerRef, RunnerRef>;

// Admits a master key as it is and any other caller once the client and the
// user token check out (their errors pass through); then "Code Interpreter
// Plugin is disabled." (503) when the server has no sandbox to offer.
[[nodiscard]] std::function<RunnerRef(const common::Caller&)> admit(RunnerRef runner);

}  // namespace vesk::code_interpreter
