#pragma once
// The libcurl transport behind http::Client. One instance serves the whole
// process: it keeps connections, DNS answers and TLS sessions for reuse across
// calls and threads.

#include "http/client.hpp"
#include "http/upstream_remap.hpp"
#include "http/user_agent.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::http {

class CurlClient final : public Client {
 public:
  // `user_agent` goes out with every request that does not name its own
  // (empty: none does, which only tests of what services refuse want).
  // `max_response_bytes` bounds the decoded answer of every request that
  // names no limit of its own.
  explicit CurlClient(UpstreamRemap remap = {}, std::string user_agent = default_user_agent(),
                      std::size_t max_response_bytes = kDefaultMaxResponseBytes);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // TLS peers are verified; redirects are followed only when the request asks,
  // each hop remapped and stripped of credentials when it leaves the origin.
  [[nodiscard]] Response perform(const Request& request) override;
  [[nodiscard]] std::string remap_url(std::string_view url) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http
