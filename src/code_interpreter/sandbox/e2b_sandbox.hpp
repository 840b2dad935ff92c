#pragma once
// The E2B backend: a sandbox of the E2B service, reached through its REST API
// (create, kill), the sandbox daemon (files, directories, watchers) and the
// code-interpreter server inside the sandbox (running code), all over our one
// HTTP client.

#include "code_interpreter/sandbox/sandbox.hpp"

#include <memory>
#include <string>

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
  // Throws std::invalid_argument for an empty key or a domain that is not a host name.
  E2BSandboxFactory(std::shared_ptr<http::Client> client, E2BSettings settings);

  // Starts a sandbox and installs the additional packages in it. Throws
  // std::runtime_error with the service's message when that fails.
  [[nodiscard]] std::unique_ptr<Sandbox> create(const SandboxOptions& options) override;

 private:
  std::shared_ptr<http::Client> client_;
  E2BSettings settings_;
};

// The template used when none is configured.
inline constexpr std::string_view kDefaultE2BTemplate = "code-interpreter-v1";
// Working directory of code run in an E2B sandbox; relative paths start here.
inline constexpr std::string_view kE2BWorkingDirectory = "/home/user";

}  // namespace vesk::code_interpreter::sandbox
