#include "github/services/graphql/client.hpp"

#include "credentials/scheme.hpp"
#include "github/constants.hpp"
#include "github/services/graphql/exception.hpp"
#include "github/services/errors.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"

#include <chrono>
#include <optional>

namespace vesk::github {
namespace {

bool retried_status(int status) { return status == 502 || status == 503 || status == 504; }

}  // namespace

http::Headers graphql_headers(const credentials::AuthenticationScheme& credential, const http::Headers& custom_headers) {
  http::Headers headers;
  headers.set("Content-Type", "application/json");
  for (const auto& [name, value] : credential.to_headers()) headers.set(name, value);
  for (const auto& [name, value] : custom_headers) headers.set(name, value);
  return headers;
}

void handle_graphql_error(const json::Object& answer) {
  const auto* errors = answer.if_contains("errors");
  if (errors == nullptr || !errors->is_array() || errors->get_array().empty()) return;
  json::Array details;
  // The caller sees only the exception's message, so GitHub's reasons (an
  // unknown repository, a bad cursor, a missing scope) travel in it. They are
  // GitHub's own texts: neither the token nor the query document is added.
  std::string reasons;
  for (const auto& error : errors->get_array()) {
    json::Object detail;
    const json::Object* fields = error.if_object();
    const json::Value* message = fields ? fields->if_contains("message") : nullptr;
    const json::Value* extensions = fields ? fields->if_contains("extensions") : nullptr;
    detail["message"] = message ? *message : json::Value(nullptr);
    detail["extensions"] = extensions ? *extensions : json::Value(nullptr);
    details.push_back(std::move(detail));
    if (message != nullptr && message->is_string() && !message->get_string().empty()) {
      reasons += (reasons.empty() ? "" : "; ") + std::string(message->get_string());
    }
  }
  json::Object extra;
  extra["details"] = std::move(details);
  throw GraphQLError(reasons.empty() ? "Errors occurred while executing the query."
                                     : "Errors occurred while executing the query: " + reasons,
                     std::move(extra));
}

json::Object query_github_gql(http::Client& http, const credentials::AuthenticationScheme& credential, std::string_view query,
                              const json::Object& variables, const http::Headers& headers,
                              const http::Sleeper& sleeper) {
  const std::string url(GITHUB_GRAPHQL_URL);
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = graphql_headers(credential, headers);
  json::Object body;
  body["query"] = json::Value(std::string(query));
  body["variables"] = variables;
  request.body = http::RawBody{json::dump(body), "application/json"};
  request.connect_timeout = std::chrono::seconds(GRAPHQL_REQUEST_TIMEOUT);
  request.timeout = std::chrono::seconds(GRAPHQL_REQUEST_TIMEOUT);

  http::Response response = http::retry_with_backoff(
      kGraphqlRetries + 1, std::chrono::milliseconds(500), 2.0,
      [&]() -> http::Response {
        http::Response answer;
        try {
          answer = http.perform(request);
        } catch (const http::TimeoutError&) {
          throw GithubRequestError("Request to " + url + " timed out", 504);
        } catch (const http::TransportError& e) {
          throw GithubRequestError("Request to " + url + " failed: " + e.what(), 502);
        }
        if (retried_status(answer.status)) throw GithubApiError::from_response(url, std::move(answer));
        return answer;
      },
      sleeper);
  if (!response.ok()) throw GithubApiError::from_response(url, std::move(response));

  json::Value decoded;
  try {
    decoded = json::parse(response.body);
  } catch (const json::ParseError&) {
    throw GithubRequestError("GitHub answered " + url + " with a body that is not JSON", 502);
  }
  if (!decoded.is_object()) throw GithubRequestError("GitHub answered " + url + " with no GraphQL result", 502);
  handle_graphql_error(decoded.get_object());
  if (const auto* data = decoded.get_object().if_contains("data"); data != nullptr && data->is_object()) {
    return data->get_object();
  }
  return {};
}

}  // namespace vesk::github
