#pragma once
// Real host services over an embedded store in a temporary directory, with
// every call to the ACI address sent to a loopback fake of ACI, and callers
// (a client with a user and a bearer token) made on demand.

#include "fakes/fake_aci.hpp"
#include "handler/header.hpp"
#include "host/config_service.hpp"
#include "revezu/plugin.hpp"
#include "server/host_services.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace vesk::revezu::testing {

inline constexpr const char* kAciKey = "aci-test-key";
inline constexpr const char* kApiUrl = "https://connectors.example.test";

struct Caller {
  std::string api_key;
  std::string token;
  std::string client_id;
  std::string user_id;
  std::string identifier;

  // The headers of a request this caller makes (naming `integration` when given).
  [[nodiscard]] handler::ExposedDefaultHeaders headers(std::optional<std::string> integration = std::nullopt) const {
    handler::ExposedDefaultHeaders out;
    out.x_api_key = api_key;
    out.authorization = "Bearer " + token;
    out.x_vesk_integration = std::move(integration);
    return out;
  }
};

class AciEnvironment {
 public:
  // `extra` settings join the ones every test needs.
  explicit AciEnvironment(std::map<std::string, std::string> extra = {}) : aci_(kAciKey) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-aci-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    std::map<std::string, std::string> settings{
        {"VESK_DATA_DIR", directory_.string()},
        {"VESK_WORKER_CONCURRENCY", "4"},
        {"VESK_UPSTREAM_REMAP", aci_.remap_entry()},
        {"VESK_API_URL", kApiUrl},
        {"REVEZU_API_KEY", kAciKey},
    };
    for (auto& [key, value] : extra) settings[key] = value;
    config_ = std::make_shared<const host::ConfigService>(std::move(settings), false);
    services_ = std::make_unique<server::HostServices>(config_);
  }

  ~AciEnvironment() {
    services_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  AciEnvironment(const AciEnvironment&) = delete;
  AciEnvironment& operator=(const AciEnvironment&) = delete;

  [[nodiscard]] fakes::FakeAci& aci() { return aci_; }
  [[nodiscard]] server::HostServices& services() { return *services_; }
  [[nodiscard]] const host::ConfigService& config() const { return *config_; }

  [[nodiscard]] RevezuServices plugin_services(SuffixSource draw = random_suffix) const {
    return RevezuServices{services_->config(),
                          services_->cache(),
                          services_->integrations(),
                          services_->client_aware_service(),
                          services_->verify_token_service(),
                          services_->get_user_service(),
                          services_->http_client(),
                          services_->executor(),
                          std::move(draw)};
  }

  // A client of its own with one user, so tests never share accounts.
  [[nodiscard]] Caller new_caller(const std::string& identifier) {
    const auto created = services_->create_client_service().create_client(identifier + "-client");
    const auto user = services_->create_user_service().create_user(created.api_key, identifier);
    return Caller{created.api_key, services_->create_token_service().create_token(user).token, created.client.id,
                  user.id, identifier};
  }

 private:
  fakes::FakeAci aci_;
  std::filesystem::path directory_;
  std::shared_ptr<const host::ConfigService> config_;
  std::unique_ptr<server::HostServices> services_;
};

}  // namespace vesk::revezu::testing
