#include "common/oauth/token_request.hpp"

#include "common/oauth/token_refresh.hpp"
#include "host/crypto/base64.hpp"
#include "host/errors.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"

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

http::Request client_secret_post_request(std::string url, http::Params form, std::string_view client_id,
                                         std::string_view client_secret, std::chrono::milliseconds timeout) {
  form.emplace_back("client_id", std::string(client_id));
  form.emplace_back("client_secret", std::string(client_secret));
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Accept", "application/json");
  request.body = http::FormBody{std::move(form)};
  request.connect_timeout = timeout;
  request.timeout = timeout;
  return request;
}

json::Object exchange_token(http::Client& http, const http::Request& request, std::string_view provider,
                            bool refresh_token_required) {
  const std::string name(provider);
  http::Response response;
  try {
    response = http.perform(request);
  } catch (const http::TimeoutError&) {
    throw host::VeskException(name + " did not answer the token request in time", 504);
  } catch (const std::runtime_error&) {
    throw host::VeskException(name + " could not be reached for the token request", 502);
  }
  if (!response.ok()) {
    throw host::VeskException(name + " refused the token request (status " + std::to_string(response.status) + ")",
                              502);
  }
  json::Value answer;
  try {
    answer = response.json();
  } catch (const json::ParseError&) {
  }
  if (!answer.is_object()) throw host::VeskException(name + " answered the token request with no JSON object", 502);
  check_token_answer(answer.as_object(), refresh_token_required);
  return std::move(answer.as_object());
}

}  // namespace vesk::common::oauth
