#pragma once
// The assembled connector server as end-to-end tests run it: an SQLite store
// in a fresh temporary directory, the given plugins, served on 127.0.0.1 at a
// free port. Torn down in the order that lets in-flight requests finish before
// the services they use go away.
//
// Header-only on purpose: only the test executables that start a server link
// the server, so the support library every test links stays small.

#include "host/config_service.hpp"
#include "server/connector_server.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "web/http_server.hpp"
#include "web/server_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vesk::fakes {

class LoopbackConnectorServer {
 public:
  // `settings` are the server's whole configuration (nothing is read from the
  // environment), with VESK_DATA_DIR added: a directory "vesk-<label>-XXXXXX"
  // under the system's temporary directory, removed again on destruction.
  LoopbackConnectorServer(const std::string& label, std::map<std::string, std::string> settings,
                          const std::function<void(server::PluginList&)>& add_plugins,
                          const web::ServerSettings& web_settings = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vesk-" + label + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    settings["VESK_DATA_DIR"] = directory_.string();
    services_ = std::make_unique<server::HostServices>(
        std::make_shared<const host::ConfigService>(std::move(settings), false));
    server::PluginList plugins;
    add_plugins(plugins);
    server_ = std::make_unique<server::ConnectorServer>(*services_, plugins);
    http_ = std::make_unique<web::HttpServer>(server_->app(), web_settings, services_->shared_executor());
    port_ = http_->start("127.0.0.1", 0);
  }

  ~LoopbackConnectorServer() {
    http_->stop();
    http_.reset();
    server_.reset();
    services_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  LoopbackConnectorServer(const LoopbackConnectorServer&) = delete;
  LoopbackConnectorServer& operator=(const LoopbackConnectorServer&) = delete;

  [[nodiscard]] server::HostServices& services() { return *services_; }
  [[nodiscard]] server::ConnectorServer& connector() { return *server_; }
  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" + path.
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::filesystem::path directory_;
  std::unique_ptr<server::HostServices> services_;
  std::unique_ptr<server::ConnectorServer> server_;
  std::unique_ptr<web::HttpServer> http_;
  int port_ = 0;
};

}  // namespace vesk::fakes
