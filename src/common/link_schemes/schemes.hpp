#pragma once
// The ways a plugin lets users link an account, as GET "/auth-schema" lists
// them: OAuth 2.0, or a configuration whose record the answer carries as JSON
// Schema. The MCP integration tools read these objects directly (`type()`,
// `config()`).

#include "json/json.hpp"
#include "record/type.hpp"

#include <string>
#include <variant>
#include <vector>

namespace vesk::common::link_schemes {

// OAuth2 authentication scheme.
class OAuth2AuthenticationScheme {
 public:
  OAuth2AuthenticationScheme() = default;

  // Fixed when the scheme is made.
  [[nodiscard]] const std::string& type() const noexcept { return type_; }
  // {"type": "oauth2"}
  [[nodiscard]] json::Object to_json() const;

 private:
  std::string type_ = "oauth2";
};

// Custom authentication scheme.
class CustomAuthenticationScheme {
 public:
  // `config` is the plugin's configuration record type; std::invalid_argument
  // when null.
  explicit CustomAuthenticationScheme(record::RecordTypePtr config);

  [[nodiscard]] const std::string& type() const noexcept { return type_; }
  [[nodiscard]] const record::RecordTypePtr& config() const noexcept { return config_; }

 private:
  std::string type_ = "custom";
  record::RecordTypePtr config_;
};

using PluginAuthenticationScheme = std::variant<CustomAuthenticationScheme, OAuth2AuthenticationScheme>;

// Response model for plugin authentication schemes.
struct PluginAuthenticationSchemeResponse {
  std::vector<PluginAuthenticationScheme> supported_auth_types;

  // {"supported_auth_types": [...]}: an OAuth 2.0 scheme as {"type": "oauth2"},
  // a custom one as {"type": "custom", "config": <JSON Schema of its record>}.
  [[nodiscard]] json::Object serialize_model() const;
};

}  // namespace vesk::common::link_schemes
