#include "code_interpreter/services/sandbox_creator.hpp"

#include "credentials/scheme.hpp"
#include "code_interpreter/constants.hpp"
#include "code_interpreter/sandbox/e2b_sandbox.hpp"
#include "host/config_service.hpp"

#include <stdexcept>

namespace vesk::code_interpreter::services {
namespace {

using namespace std::chrono_literals;

// The E2B daemon hands watcher events over a little after they happened.
constexpr auto kE2BEventSettleTime = std::chrono::milliseconds(static_cast<int>(FILE_WATCHER_POLL_INTERVAL_SECONDS * 1000));

}  // namespace

SandboxCreatorService::SandboxCreatorService(SandboxBackend backend,
                                             std::shared_ptr<const credentials::AuthenticationScheme> auth_scheme,
                                             const host::ConfigService& config_service)
    : backend_(std::move(backend)), auth_scheme_(std::move(auth_scheme)),
      template_id_(config_service.get_string(std::string(E2B_TEMPLATE_PYTHON_ENV))),
      e2b_domain_(config_service.get_string(std::string(E2B_DOMAIN_ENV))) {}

SandboxCreatorService::Created SandboxCreatorService::create_sandbox(
    const std::string& language, const std::optional<std::vector<std::string>>& additional_packages) {
  sandbox::SandboxOptions options;
  options.language = language;
  options.additional_packages = additional_packages;
  options.template_id = template_id_;
  Created created;
  if (backend_.kind == SandboxBackend::Kind::kLocal) {
    created.sandbox = backend_.local->create(options);
    created.watcher = std::make_unique<helpers::FileWatcher>(*created.sandbox, 0ms);
    return created;
  }
  if (e2b_domain_.empty()) throw std::invalid_argument("E2B domain is not configured.");
  sandbox::E2BSandboxFactory factory(backend_.http_client, backend_.executor,
                                     {auth_scheme_ ? auth_scheme_->get_token() : std::string(), e2b_domain_});
  created.sandbox = factory.create(options);
  created.watcher = std::make_unique<helpers::FileWatcher>(*created.sandbox, kE2BEventSettleTime);
  return created;
}

}  // namespace vesk::code_interpreter::services
