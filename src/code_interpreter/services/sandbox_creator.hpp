#pragma once
// Starts one sandbox for one run, on the configured backend, with a watcher
// bound to it.

#include "code_interpreter/helpers/file_watcher.hpp"
#include "code_interpreter/sandbox/sandbox.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

namespace vesk::code_interpreter::services {

// Which backend runs code, chosen once at start.
struct SandboxBackend {
  enum class Kind { kLocal, kE2B };
  Kind kind = Kind::kE2B;
  std::shared_ptr<sandbox::SandboxFactory> local;  // kLocal
  std::shared_ptr<http::Client> http_client;       // kE2B
  std::shared_ptr<host::runtime::Executor> executor;  // kE2B: where a creation's answer is awaited
};

class SandboxCreatorService {
 public:
  // Reads E2B_TEMPLATE_PYTHON and E2B_DOMAIN now (so per request).
  SandboxCreatorService(SandboxBackend backend, std::shared_ptr<const credentials::AuthenticationScheme> auth_scheme,
                        const host::ConfigService& config_service);

  struct Created {
    std::unique_ptr<sandbox::Sandbox> sandbox;
    std::unique_ptr<helpers::FileWatcher> watcher;
  };

  // Throws std::invalid_argument "E2B domain is not configured." for the E2B
  // backend without a domain, before any outside call.
  [[nodiscard]] Created create_sandbox(const std::string& language,
                                       const std::optional<std::vector<std::string>>& additional_packages);

 private:
  SandboxBackend backend_;
  std::shared_ptr<const credentials::AuthenticationScheme> auth_scheme_;
  std::string template_id_;
  std::string e2b_domain_;
};

}  // namespace vesk::code_interpreter::services
