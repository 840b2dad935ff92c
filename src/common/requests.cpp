#include "common/requests.hpp"

#include "record/typed_record.hpp"

namespace vesk::common {

const record::RecordType& Oauth2AuthorizationRequest::record_type() {
  static const auto type =
      record::Record<Oauth2AuthorizationRequest>("Oauth2AuthorizationRequest")
          .description("Request model for authorization callback.")
          .field(&Oauth2AuthorizationRequest::auth_type, "auth_type",
                 {.default_value = "oauth2", .type = record::Type::literal({"oauth2"})})
          .field(&Oauth2AuthorizationRequest::callback_url, "callback_url")
          .validator(record::RecordValidator{
              .mode = record::RecordValidator::Mode::kBefore,
              .after = {},
              .before =
                  [](json::Value& data) {
                    // Set auth_type to oauth2 if missing for backwards compatibility. The
                    // hook works on the validator's own copy of the input.
                    if (auto* object = data.if_object(); object != nullptr && !object->contains("auth_type")) {
                      (*object)["auth_type"] = "oauth2";
                    }
                  },
          })
          .build();
  return *type;
}

const record::RecordType& CustomConfigurationRequest::record_type() {
  static const auto type = record::Record<CustomConfigurationRequest>("CustomConfigurationRequest")
                               .description("Request model for custom configuration callback.")
                               .field(&CustomConfigurationRequest::auth_type, "auth_type",
                                      {.default_value = "custom", .type = record::Type::literal({"custom"})})
                               .field(&CustomConfigurationRequest::configuration, "configuration",
                                      {.type = record::Type::map(record::Type::str(), record::Type::any())})
                               .build();
  return *type;
}

record::Type authorization_request_type() { return record::type_of<AuthorizationRequest>(); }

AuthorizationRequest read_authorization_request(const json::Value& body) {
  const json::Value validated = record::validate_value(authorization_request_type(), body);
  AuthorizationRequest request;
  record::DecodeContext context;
  record::Codec<AuthorizationRequest>::decode(validated, request, context);
  return request;
}

const std::string& auth_type_of(const AuthorizationRequest& request) {
  return std::visit([](const auto& body) -> const std::string& { return body.auth_type; }, request);
}

}  // namespace vesk::common
