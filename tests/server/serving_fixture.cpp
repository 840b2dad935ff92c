#include "serving_fixture.hpp"

#include "host/config_service.hpp"
#include "probe_plugin.hpp"
#include "web/server_settings.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vesk::server::testing {

void use_test_master_keys() { ::setenv("VESK_WHITELISTED_KEYS", " master-one, ,master-two ", 1); }

ServingFixture& ServingFixture::instance() {
  static ServingFixture fixture;
  return fixture;
}

ServingFixture::ServingFixture() {
  use_test_master_keys();
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-serve-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;

  // Hermetic: nothing from the developer's environment picks another store.
  auto config = std::make_shared<const host::ConfigService>(
      std::map<std::string, std::string>{{"VESK_DATA_DIR", directory_.string()}, {"VESK_WORKER_CONCURRENCY", "4"}},
      false);
  services_ = std::make_unique<HostServices>(config);
  PluginList plugins;
  add_probe_plugin(plugins);
  server_ = std::make_unique<ConnectorServer>(*services_, plugins);
  web::ServerSettings settings;
  settings.threads = 48;
  settings.max_body_bytes = kMaxBodyBytes;
  http_ = std::make_unique<web::HttpServer>(server_->app(), settings);
  port_ = http_->start("127.0.0.1", 0);
  client_ = http::make_http_client(host::ConfigService({}, false));
}

ServingFixture::~ServingFixture() {
  http_->stop();
  http_.reset();
  server_.reset();
  services_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string ServingFixture::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ServingFixture::probe_url(const std::string& path) const {
  return url(std::string(ConnectorServer::kBasePrefix) + kProbePlugin + path);
}

http::Response ServingFixture::send(http::Request request) {
  if (!request.headers.contains("X-Api-Key")) {
    request.headers.add("X-Api-Key", kMasterKey);
  } else if (request.headers.get("X-Api-Key")->empty()) {
    request.headers.remove("X-Api-Key");
  }
  return client_->perform(request);
}

}  // namespace vesk::server::testing
