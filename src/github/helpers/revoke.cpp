#include "github/helpers/revoke.hpp"

#include "github/constants.hpp"
#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"

#include <chrono>

namespace vesk::github {

void revoke_github_access_token(http::Client& http, const host::ConfigService& config, const std::string& token) {
  const std::string client_id = config.get_string("GITHUB_CLIENT_ID");
  const std::string client_secret = config.get_string("GITHUB_CLIENT_SECRET");
  const std::string url = std::string(BASE_API_GITHUB_URL) + "/applications/" + path_segment(client_id) + "/grant";

  http::Request request;
  request.method = "DELETE";
  request.url = url;
  request.headers.set("Accept", std::string(DEFAULT_ACCEPT));
  request.headers.set("Authorization", "Basic " + host::crypto::base64_encode(client_id + ":" + client_secret));
  request.headers.set("X-GitHub-Api-Version", std::string(CURRENT_API_VERSION));
  json::Object body;
  body["access_token"] = token;
  request.body = http::JsonBody{std::move(body)};
  request.connect_timeout = std::chrono::seconds(DEFAULT_TIMEOUT);
  request.timeout = std::chrono::seconds(DEFAULT_TIMEOUT);

  http::Response response;
  try {
    response = http.perform(request);
  } catch (const http::TimeoutError&) {
    throw GithubRequestError("Request to " + url + " timed out", 504);
  } catch (const http::TransportError& e) {
    throw GithubRequestError("Request to " + url + " failed: " + e.what(), 502);
  }
  if (response.status >= 400) throw GithubApiError::from_response(url, std::move(response));
}

}  // namespace vesk::github
