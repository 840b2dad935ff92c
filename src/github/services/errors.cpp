#include "github/services/errors.hpp"

#include "json/json.hpp"

namespace vesk::github {
namespace {

int caller_status(int github_status) {
  return github_status >= 400 && github_status <= 599 ? github_status : 502;
}

}  // namespace

GithubApiError::GithubApiError(std::string message, http::Response response)
    : host::VeskException(std::move(message), caller_status(response.status)), response_(std::move(response)) {}

GithubApiError GithubApiError::from_response(const std::string& url, http::Response response) {
  std::string detail;
  try {
    const json::Value body = json::parse(response.body);
    if (body.is_object()) {
      if (const auto* m = body.as_object().if_contains("message"); m != nullptr && m->is_string()) {
        detail = std::string(m->as_string());
      }
    }
  } catch (const json::ParseError&) {
  }
  std::string message = "GitHub answered " + std::to_string(response.status) + " to " + url;
  if (!detail.empty()) message += ": " + detail;
  return GithubApiError(std::move(message), std::move(response));
}

}  // namespace vesk::github
