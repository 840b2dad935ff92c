#include "http/client.hpp"

#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"
#include "http/user_agent.hpp"

namespace vesk::http {

std::shared_ptr<Client> make_http_client(const host::ConfigService& config) {
  return std::make_shared<CurlClient>(UpstreamRemap::from_config(config), user_agent_from_config(config));
}

}  // namespace vesk::http
