#include "common/oauth/token_request.hpp"

#include "host/crypto/base64.hpp"

namespace vesk::common::oauth {

std::string basic_authorization(std::string_view client_id, std::string_view client_secret) {
  std::string pair;
  pair.reserve(client_id.size() + 1 + client_secret.size());
  pair.append(client_id).append(":").append(client_secret);
  return "Basic " + host::crypto::base64_encode(pair);
}

http::Request token_request(std::string url, http::Params form, std::string_view client_id,
                            std::string_view client_secret, std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Authorization", basic_authorization(client_id, client_secret));
  request.body = http::FormBody{std::move(form)};
  request.connect_timeout = timeout;
  request.timeout = timeout;
  return request;
}

}  // namespace vesk::common::oauth
