#pragma once
// The two bodies of POST "/integrations": an OAuth 2.0 start that ends at the
// caller's callback URL, or a configuration handed over in one call. They are
// plain records (no response_fields / response_filters) and are told apart by
// `auth_type` after validation.

#include "record/record_type.hpp"
#include "record/type.hpp"

#include "json/json.hpp"

#include <string>
#include <variant>

namespace vesk::common {

// Request model for authorization callback.
struct Oauth2AuthorizationRequest {
  std::string auth_type = "oauth2";  // only "oauth2"
  std::string callback_url;

  // A body without "auth_type" is read as an OAuth 2.0 request (older callers
  // send none); this hook fills it in before the fields are validated.
  static const record::RecordType& record_type();
};

// Request model for custom configuration callback.
struct CustomConfigurationRequest {
  std::string auth_type = "custom";  // only "custom"
  json::Object configuration;

  static const record::RecordType& record_type();
};

// Tried in this order: a body that fits the OAuth 2.0 request is one.
using AuthorizationRequest = std::variant<Oauth2AuthorizationRequest, CustomConfigurationRequest>;

// The body's declared type: Union[Oauth2AuthorizationRequest, CustomConfigurationRequest].
[[nodiscard]] record::Type authorization_request_type();

// Validates a body; throws record::ValidationError when it fits neither record.
[[nodiscard]] AuthorizationRequest read_authorization_request(const json::Value& body);

// The request's `auth_type` ("oauth2" or "custom").
[[nodiscard]] const std::string& auth_type_of(const AuthorizationRequest& request);

}  // namespace vesk::common
