#include "serving_fixture.hpp"

#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "probe_plugin.hpp"
#include "server/connector_server.hpp"
#include "web/server_settings.hpp"

#include <cstdlib>
#include <map>

namespace vesk::server::testing {

void use_test_master_keys() { ::setenv("VESK_WHITELISTED_KEYS", " master-one, ,master-two ", 1); }

ServingFixture& ServingFixture::instance() {
  static ServingFixture fixture;
  return fixture;
}

ServingFixture::ServingFixture() {
  use_test_master_keys();
  web::ServerSettings settings;
  settings.threads = 48;
  settings.max_body_bytes = kMaxBodyBytes;
  // Hermetic: nothing from the developer's environment picks another store.
  server_ = std::make_unique<fakes::LoopbackConnectorServer>(
      "serve", std::map<std::string, std::string>{{"VESK_WORKER_CONCURRENCY", "4"}}, add_probe_plugin, settings);
  client_ = vesk::fakes::test_http_client(host::ConfigService({}, false));
}

ServingFixture::~ServingFixture() = default;

std::string ServingFixture::url(const std::string& path) const { return server_->url(path); }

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
