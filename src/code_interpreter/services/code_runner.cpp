#include "code_interpreter/services/code_runner.hpp"

#include "credentials/bearer.hpp"
#include "code_interpreter/constants.hpp"
#include "code_interpreter/routes/execute_code.hpp"
#include "code_interpreter/sandbox/local_sandbox.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"

#include <stdexcept>

namespace vesk::code_interpreter::services {

CodeRunner::CodeRunner(const host::ConfigService& config, std::shared_ptr<http::Client> http_client,
                       std::shared_ptr<host::runtime::Executor> executor)
    : config_(config), limits_(helpers::ArtifactLimits::from_config(config)) {
  const std::string mode = config.get_string(std::string(VESK_SANDBOX_ENV));
  api_key_ = config.get_string(std::string(E2B_API_KEY_ENV));
  domain_ = config.get_string(std::string(E2B_DOMAIN_ENV));
  if (mode == "local") {
    backend_kind_ = Backend::kLocal;
    backend_.kind = SandboxBackend::Kind::kLocal;
    backend_.local = std::make_shared<sandbox::LocalSandboxFactory>(sandbox::LocalSandboxSettings::from_config(config));
    return;
  }
  if (mode != "e2b" && !mode.empty()) {
    throw std::invalid_argument("VESK_SANDBOX must be \"local\" or \"e2b\", not \"" + mode + "\"");
  }
  auto log = host::logger("code_interpreter");
  for (auto [key, value] : {std::pair{E2B_API_KEY_ENV, &api_key_}, std::pair{E2B_DOMAIN_ENV, &domain_}}) {
    if (value->empty()) {
      log->warn("Missing required environment variables: {}. Code Interpreter will be disabled.", key);
    }
  }
  // Running callers' code on this machine is never chosen by default.
  backend_kind_ = (mode == "e2b" || !api_key_.empty()) ? Backend::kE2B : Backend::kNone;
  backend_.kind = SandboxBackend::Kind::kE2B;
  backend_.http_client = std::move(http_client);
  backend_.executor = std::move(executor);
  if (!api_key_.empty()) auth_scheme_ = std::make_shared<credentials::BearerTokenAuthentication>(api_key_);
}

bool CodeRunner::enabled() const noexcept {
  switch (backend_kind_) {
    case Backend::kLocal:
      return true;
    case Backend::kE2B:
      return !api_key_.empty() && !domain_.empty();
    case Backend::kNone:
      break;
  }
  return false;
}

bool CodeRunner::accepts_runs() const noexcept {
  return backend_kind_ == Backend::kLocal || (backend_kind_ == Backend::kE2B && auth_scheme_ != nullptr);
}

helpers::ExecuteCodeArgs CodeRunner::arguments_for(routes::ExecuteCodeRequest&& request) {
  helpers::ExecuteCodeArgs args;
  args.code = std::move(request.code);
  // Made from the list, so it keeps the list's rows where they are (an
  // assignment would copy them into the memory of the value assigned to).
  if (request.data_source) args.data_source.emplace(std::move(*request.data_source));
  args.timeout = static_cast<int>(request.timeout);
  args.additional_packages = std::move(request.additional_packages);
  args.output_dirs = std::move(request.output_dirs);
  return args;
}

json::Value CodeRunner::run(routes::ExecuteCodeRequest&& request) const {
  if (!accepts_runs()) throw sandbox::SandboxRefusal("Code Interpreter Plugin is disabled.", 503);
  SandboxCreatorService creator(backend_, auth_scheme_, config_);
  return helpers::execute_code(creator, arguments_for(std::move(request)), limits_);
}

}  // namespace vesk::code_interpreter::services
