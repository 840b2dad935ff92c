#pragma once
// The E2B backend: a sandbox of the E2B service, reached through its REST API
// (create, kill), the sandbox daemon (files, directories, watchers) and the
// code-interpreter server inside the sandbox (running code), all over our one
// HTTP client.

#include "code_interpreter/sandbox/sandbox.hpp"

#include <memory>
#include <string>

namespace vesk::host::runtime {
class Executor;
}
namespace vesk::http {
class Client;
}

namespace vesk::code_interpreter::sandbox {

struct E2BSettings {
  std::string api_key;
  std::string domain;  // "e2b.app": the API is api.<domain>, sandboxes <port>-<id>.<domain>
};

class E2BSandboxFactory final : public SandboxFactory {
 public:
  // Throws std::invalid_argument for an empty key or a domain that is not a
  // host name. The creation's answer is awaited on `executor`.
  E2BSandboxFactory(std::shared_ptr<http::Client> client, std::shared_ptr<host::runtime::Executor> executor,
                    E2BSettings settings);

  // Starts a sandbox and installs the additional packages in it. Throws
  // std::runtime_error with the service's message when that fails, and
  // SandboxServiceTimeout when the service did not answer the creation
  // within the run's time (a sandbox it makes after all is killed).
  [[nodiscard]] std::unique_ptr<Sandbox> create(const SandboxOptions& options) override;

 private:
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<host::runtime::Executor> executor_;
  E2BSettings settings_;
};

// The template used when none is configured.
inline constexpr std::string_view kDefaultE2BTemplate = "code-interpreter-v1";
// Working directory of code run in an E2B sandbox; relative paths start here.
inline constexpr std::string_view kE2BWorkingDirectory = "/home/user";

}  // namespace vesk::code_interpreter::sandbox
