#pragma once
// The plugin's settings, read once, and what a request needs to run code:
// the chosen backend, the one server credential for E2B and the artifact
// limits. Shared read-only by every request.

#include "code_interpreter/helpers/execute_code.hpp"
#include "code_interpreter/services/sandbox_creator.hpp"
#include "json/json.hpp"

#include <memory>
#include <string>

namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class ConfigService;
}
namespace vesk::host::runtime {
class Executor;
}
namespace vesk::http {
class Client;
}

namespace vesk::code_interpreter::routes {
struct ExecuteCodeRequest;
}

namespace vesk::code_interpreter::services {

class CodeRunner {
 public:
  enum class Backend { kNone, kLocal, kE2B };

  // Reads VESK_SANDBOX ("local", "e2b" or unset: e2b when E2B_API_KEY is set,
  // else none), E2B_API_KEY, E2B_DOMAIN and the sandbox limits; logs a warning
  // for each missing E2B setting. Throws std::invalid_argument naming a
  // setting with a bad value. `config` must outlive it; the E2B backend
  // awaits sandbox creations on `executor`.
  CodeRunner(const host::ConfigService& config, std::shared_ptr<http::Client> http_client,
             std::shared_ptr<host::runtime::Executor> executor);

  [[nodiscard]] Backend backend() const noexcept { return backend_kind_; }
  // Local: always. E2B: API key and domain both set. None: never.
  [[nodiscard]] bool enabled() const noexcept;
  // Whether an admitted caller may start a run: local always, E2B with an API
  // key (a missing domain fails the run itself).
  [[nodiscard]] bool accepts_runs() const noexcept;

  // Runs the request; the answer map, or the error result as JSON text.
  // Throws sandbox::SandboxRefusal for a refused request (400, 503). The
  // request's data_source is taken, not copied.
  [[nodiscard]] json::Value run(routes::ExecuteCodeRequest&& request) const;

  // What a run is asked, the request's values moved in.
  [[nodiscard]] static helpers::ExecuteCodeArgs arguments_for(routes::ExecuteCodeRequest&& request);

 private:
  const host::ConfigService& config_;
  Backend backend_kind_ = Backend::kNone;
  std::string api_key_;
  std::string domain_;
  std::shared_ptr<const credentials::AuthenticationScheme> auth_scheme_;
  SandboxBackend backend_;
  helpers::ArtifactLimits limits_;
};

}  // namespace vesk::code_interpreter::services
