#include "http/client.hpp"

#include "host/config_service.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"
#include "http/user_agent.hpp"

#include <stdexcept>
#include <string>

namespace vesk::http {

std::shared_ptr<Client> make_http_client(const host::ConfigService& config) {
  const std::string name(kMaxResponseBytesSetting);
  const long max_response_bytes = config.get_int(name, static_cast<long>(kDefaultMaxResponseBytes));
  if (max_response_bytes < 1) throw std::invalid_argument("setting " + name + " must be a positive number of bytes");
  return std::make_shared<CurlClient>(UpstreamRemap::from_config(config), user_agent_from_config(config),
                                      static_cast<std::size_t>(max_response_bytes));
}

}  // namespace vesk::http
