#include "handler/header.hpp"

#include "common/filter/lower_case.hpp"
#include "record/typed_record.hpp"

namespace vesk::handler {

HttpHeaders::HttpHeaders(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) add(name, value);
}

HttpHeaders::HttpHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) add(name, value);
}

void HttpHeaders::add(std::string_view name, const std::string& value) {
  headers_.insert_or_assign(filter::lower_case(name), value);
}

std::optional<std::string> HttpHeaders::get_header(std::string_view name) const {
  const auto it = headers_.find(filter::lower_case(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

std::string header_field_name(std::string_view header_name) {
  std::string field = filter::lower_case(header_name);
  for (char& c : field) {
    if (c == '-') c = '_';
  }
  return field;
}

const record::RecordType& ExposedDefaultHeaders::record_type() {
  using H = ExposedDefaultHeaders;
  static const auto type =
      record::Record<H>("ExposedDefaultHeaders")
          .description("Exposed default headers.")
          .field(&H::x_api_key, "x_api_key",
                 {.default_value = "",
                  .description = "The API key for authentication. Required in most cases for authentication as the "
                                 "API Key identifies the client."})
          .field(&H::authorization, "authorization",
                 {.default_value = nullptr,
                  .description = "The authorization header. If using master key, this header is not required. "
                                 "Otherwise, it is required to authenticate the user."})
          .field(&H::x_vesk_integration, "x_vesk_integration",
                 {.default_value = nullptr,
                  .description = "The x-vesk-integration header to select integration based on the user identifier. "
                                 "This header is optional, if not provided, the default integration will be used."})
          .field(&H::content_type, "content_type",
                 {.default_value = nullptr, .description = "The content type header."})
          .field(&H::accept, "accept", {.default_value = nullptr, .description = "The accept header."})
          .field(&H::user_agent, "user_agent", {.default_value = nullptr, .description = "The user agent header."})
          .field(&H::x_forwarded_for, "x_forwarded_for",
                 {.default_value = nullptr, .description = "The x-forwarded-for header"})
          .field(&H::x_forwarded_proto, "x_forwarded_proto",
                 {.default_value = nullptr, .description = "The x-forwarded-proto header"})
          .build();
  return *type;
}

ExposedDefaultHeaders ExposedDefaultHeaders::from_headers(const HeaderPairs& headers) {
  const record::RecordType& type = record_type();
  json::Object values;
  for (const auto& [name, value] : headers) {
    std::string field = header_field_name(name);
    if (type.field(field) != nullptr) values[field] = value;
  }
  return record::from_json<ExposedDefaultHeaders>(values);
}

}  // namespace vesk::handler
