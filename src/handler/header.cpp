#include "handler/header.hpp"

#include "filter/lower_case.hpp"
#include "record/typed_record.hpp"

namespace vesk::handler {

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

bool is_headers_type(const std::optional<record::Type>& type) {
  return type && type->kind() == record::Kind::kRecord && &type->record() == &ExposedDefaultHeaders::record_type();
}

namespace {

// Whether `header` names `field` by header_field_name. Every field name is
// ASCII, so only ASCII letters need folding; this runs for every header of
// every request and allocates nothing.
bool names_field(std::string_view header, std::string_view field) {
  if (header.size() != field.size()) return false;
  for (std::size_t i = 0; i < header.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
    if (c != field[i]) return false;
  }
  return true;
}

}  // namespace

// Every field is text without constraints, so filling them directly gives what
// validating the record from these values would.
ExposedDefaultHeaders ExposedDefaultHeaders::from_headers(const HeaderPairs& headers) {
  return from_request_headers(headers);
}

ExposedDefaultHeaders ExposedDefaultHeaders::from_request_headers(HeaderSpan headers) {
  ExposedDefaultHeaders out;
  out.read_request_headers(headers);
  return out;
}

void ExposedDefaultHeaders::read_request_headers(HeaderSpan headers) {
  ExposedDefaultHeaders& out = *this;
  std::string folded;
  for (const auto& [raw_name, value] : headers) {
    std::string_view name = raw_name;
    // A few non-ASCII letters lower-case to ASCII ones (KELVIN SIGN to "k").
    if (!filter::is_ascii(name)) {
      folded = header_field_name(name);
      name = folded;
    }
    if (names_field(name, "x_api_key")) {
      out.x_api_key = value;
    } else if (names_field(name, "authorization")) {
      out.authorization = value;
    } else if (names_field(name, "x_vesk_integration")) {
      out.x_vesk_integration = value;
    } else if (names_field(name, "content_type")) {
      out.content_type = value;
    } else if (names_field(name, "accept")) {
      out.accept = value;
    } else if (names_field(name, "user_agent")) {
      out.user_agent = value;
    } else if (names_field(name, "x_forwarded_for")) {
      out.x_forwarded_for = value;
    } else if (names_field(name, "x_forwarded_proto")) {
      out.x_forwarded_proto = value;
    }
  }
}

}  // namespace vesk::handler
