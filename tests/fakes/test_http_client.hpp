#pragma once
// The HTTP client a test drives a server with. A call the test leaves at the
// library's limits (10 s to connect, 10 s in all) waits up to the hang guard
// instead: a busy machine may take far longer than 10 s over a large upload or
// a slow route, and a test that goes wrong still fails rather than hangs. A limit
// the test sets itself is kept, so a test about a limit is unchanged.
//
// For the client a test itself calls with; a client handed to the code under
// test stays the production one, whose limits are that code's to choose.

#include "fakes/hang_guard.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::fakes {

inline constexpr std::chrono::milliseconds kTestCallLimit = vesk::testing::kHangGuard;

class TestHttpClient final : public http::Client {
 public:
  explicit TestHttpClient(std::shared_ptr<http::Client> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] http::Response perform(const http::Request& request) override {
    if (request.timeout != http::kDefaultTimeout && request.connect_timeout != http::kDefaultTimeout) {
      return inner_->perform(request);
    }
    http::Request patient = request;
    if (patient.timeout == http::kDefaultTimeout) patient.timeout = kTestCallLimit;
    if (patient.connect_timeout == http::kDefaultTimeout) patient.connect_timeout = kTestCallLimit;
    return inner_->perform(patient);
  }

  [[nodiscard]] std::string remap_url(std::string_view url) const override { return inner_->remap_url(url); }

 private:
  std::shared_ptr<http::Client> inner_;
};

// The production client made from `config`, with the hang guard for every call the
// test leaves at the library's limits.
[[nodiscard]] inline std::shared_ptr<http::Client> test_http_client(const host::ConfigService& config) {
  return std::make_shared<TestHttpClient>(http::make_http_client(config));
}

}  // namespace vesk::fakes
