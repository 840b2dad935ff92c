#pragma once
// One real server per test executable: the assembled connector server with
// the probe plugin, an SQLite store in a temporary directory, served over
// loopback on a free port, and an HTTP client aimed at it.

#include "fakes/loopback_connector_server.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "server/host_services.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace vesk::server::testing {

inline constexpr const char* kMasterKey = "master-one";
inline constexpr const char* kSecondMasterKey = "master-two";
// The most body bytes the test server takes.
inline constexpr std::size_t kMaxBodyBytes = 256 * 1024;

// Sets VESK_WHITELISTED_KEYS (read by the key check at every request) so that
// kMasterKey and kSecondMasterKey are the master keys. Every test of the
// executable sets the same value, so their order does not matter.
void use_test_master_keys();

class ServingFixture {
 public:
  // Built on first use, shared by every test of the executable.
  static ServingFixture& instance();

  ServingFixture(const ServingFixture&) = delete;
  ServingFixture& operator=(const ServingFixture&) = delete;
  ~ServingFixture();

  [[nodiscard]] HostServices& services() { return server_->services(); }
  [[nodiscard]] http::Client& client() { return *client_; }
  [[nodiscard]] std::string url(const std::string& path) const;
  // The probe plugin's route at `path`.
  [[nodiscard]] std::string probe_url(const std::string& path) const;

  // Sends with the master key unless `headers` names an X-Api-Key (an empty
  // value sends none).
  [[nodiscard]] http::Response send(http::Request request);

 private:
  ServingFixture();

  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace vesk::server::testing
