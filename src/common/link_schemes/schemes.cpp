#include "common/link_schemes/schemes.hpp"

#include "record/schema.hpp"

#include <stdexcept>

namespace vesk::common::link_schemes {

json::Object OAuth2AuthenticationScheme::to_json() const {
  json::Object out;
  out["type"] = type_;
  return out;
}

CustomAuthenticationScheme::CustomAuthenticationScheme(record::RecordTypePtr config) : config_(std::move(config)) {
  if (!config_) throw std::invalid_argument("CustomAuthenticationScheme needs a configuration record type");
}

json::Object PluginAuthenticationSchemeResponse::serialize_model() const {
  json::Array schemes;
  for (const auto& scheme : supported_auth_types) {
    if (const auto* custom = std::get_if<CustomAuthenticationScheme>(&scheme)) {
      json::Object entry;
      entry["type"] = custom->type();
      entry["config"] = record::json_schema(*custom->config());
      schemes.emplace_back(std::move(entry));
    } else {
      schemes.emplace_back(std::get<OAuth2AuthenticationScheme>(scheme).to_json());
    }
  }
  json::Object out;
  out["supported_auth_types"] = std::move(schemes);
  return out;
}

}  // namespace vesk::common::link_schemes
