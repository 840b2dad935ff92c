#include "google/client/errors.hpp"

#include "http/response.hpp"
#include "json/members.hpp"

namespace vesk::google::client {
namespace {

int status_for_caller(int google_status) {
  return google_status >= 400 && google_status <= 599 ? google_status : 502;
}

}  // namespace

GoogleApiError::GoogleApiError(int google_status, std::string message, std::string reason)
    : host::VeskException(std::move(message), status_for_caller(google_status)),
      google_status_(google_status),
      reason_(std::move(reason)) {}

GoogleApiError GoogleApiError::from_response(const http::Response& response) {
  std::string message;
  std::string reason;
  try {
    const json::Value document = response.json();
    if (const auto* top = document.if_object()) {
      if (const auto* error = top->if_contains("error")) {
        if (const auto* detail = error->if_object()) {
          // The API form: {"error": {"code", "message", "status", "errors": [{"reason"}]}}
          message = json::text_member(*detail, "message");
          if (const auto* errors = detail->if_contains("errors"); errors != nullptr && errors->is_array() &&
                                                                   !errors->as_array().empty() &&
                                                                   errors->as_array().front().is_object()) {
            reason = json::text_member(errors->as_array().front().as_object(), "reason");
          }
          if (reason.empty()) reason = json::text_member(*detail, "status");
        } else if (error->is_string()) {
          // The OAuth form: {"error": "invalid_grant", "error_description": "..."}
          reason = std::string(error->as_string());
          message = json::text_member(*top, "error_description");
          message = message.empty() ? reason : reason + ": " + message;
        }
      }
    }
  } catch (const json::ParseError&) {
    // Not Google's error document (a proxy's page, say): the status alone.
  }
  if (message.empty()) message = "Google answered with HTTP status " + std::to_string(response.status);
  return GoogleApiError(response.status, std::move(message), std::move(reason));
}

GoogleTokenEndpointUnavailable::GoogleTokenEndpointUnavailable(const std::string& failure,
                                                               std::chrono::seconds retry_after)
    : web::HttpError(503, failure + "; Google could not answer, try again later",
                     web::Headers{{"Retry-After", std::to_string(retry_after.count())}}) {}

GoogleClientRefused::GoogleClientRefused(const std::string& failure, std::string_view client_settings)
    : host::VeskException(failure + "; Google refused this server's OAuth client: check the settings " +
                              std::string(client_settings),
                          500) {}

GoogleTokenAnswerUnreadable::GoogleTokenAnswerUnreadable(const std::string& failure, std::chrono::seconds retry_after)
    : web::HttpError(502, failure + "; try again later",
                     web::Headers{{"Retry-After", std::to_string(retry_after.count())}}) {}

}  // namespace vesk::google::client
