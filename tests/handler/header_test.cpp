#include "handler/header.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vesk::handler {
namespace {

TEST(ExposedDefaultHeaders, FilledByFieldNameFromHeaderNames) {
  const auto headers = ExposedDefaultHeaders::from_headers({{"AUTHORIZATION", "Bearer t"},
                                                            {"X-Vesk-Integration", "me@example.com"},
                                                            {"Content-Type", "application/json"},
                                                            {"User-Agent", "ua"},
                                                            {"X-Forwarded-Proto", "https"},
                                                            {"Host", "example.com"}});
  EXPECT_EQ(headers.x_api_key, "");
  EXPECT_EQ(headers.authorization, std::optional<std::string>("Bearer t"));
  EXPECT_EQ(headers.x_vesk_integration, std::optional<std::string>("me@example.com"));
  EXPECT_EQ(headers.content_type, std::optional<std::string>("application/json"));
  EXPECT_EQ(headers.user_agent, std::optional<std::string>("ua"));
  EXPECT_EQ(headers.x_forwarded_proto, std::optional<std::string>("https"));
  EXPECT_FALSE(headers.accept.has_value());
  EXPECT_FALSE(headers.x_forwarded_for.has_value());
  EXPECT_EQ(ExposedDefaultHeaders::from_headers({{"x-api-key", "k"}}).x_api_key, "k");
}

// Each field takes its header in any spelling header_field_name maps to it, and
// nothing else: a header one letter off, or of another field's length, fills none.
TEST(ExposedDefaultHeaders, EachFieldTakesOnlyTheHeadersNamingIt) {
  const auto fields = [](const ExposedDefaultHeaders& h) {
    std::map<std::string, std::string> set;
    if (!h.x_api_key.empty()) set["x_api_key"] = h.x_api_key;
    const std::pair<const char*, const std::optional<std::string>*> optional_fields[] = {
        {"authorization", &h.authorization}, {"x_vesk_integration", &h.x_vesk_integration},
        {"content_type", &h.content_type},   {"accept", &h.accept},
        {"user_agent", &h.user_agent},       {"x_forwarded_for", &h.x_forwarded_for},
        {"x_forwarded_proto", &h.x_forwarded_proto}};
    for (const auto& [name, value] : optional_fields) {
      if (value->has_value()) set[name] = **value;
    }
    return set;
  };
  struct Case {
    const char* header;
    const char* field;  // "" when no field takes it
  };
  const Case kCases[] = {
      {"X-Api-Key", "x_api_key"},
      {"x_api_key", "x_api_key"},
      {"X-Api-\u212Aey", "x_api_key"},  // KELVIN SIGN lower-cases to "k"
      {"Authorization", "authorization"},
      {"X-VESK-INTEGRATION", "x_vesk_integration"},
      {"content-type", "content_type"},
      {"Accept", "accept"},
      {"User_Agent", "user_agent"},
      {"X-Forwarded-For", "x_forwarded_for"},
      {"x-forwarded-proto", "x_forwarded_proto"},
      {"X-Api-Kez", ""},
      {"Acceptx", ""},
      {"Accepts", ""},
      {"X-Forwarded-Fo\u212A", ""},
      {"Host", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    const auto found = fields(ExposedDefaultHeaders::from_request_headers(HeaderPairs{{c.header, "v"}}));
    if (*c.field == '\0') {
      EXPECT_TRUE(found.empty());
    } else {
      EXPECT_EQ(found, (std::map<std::string, std::string>{{c.field, "v"}}));
    }
  }
  // Of two headers naming one field the later wins.
  EXPECT_EQ(ExposedDefaultHeaders::from_request_headers(HeaderPairs{{"Accept", "a"}, {"ACCEPT", "b"}}).accept,
            std::optional<std::string>("b"));
}

TEST(ExposedDefaultHeaders, SchemaListsTheEightFieldsWithTheirDescriptions) {
  const json::Value schema = record::json_schema<ExposedDefaultHeaders>();
  EXPECT_EQ(schema.at("description"), "Exposed default headers.");
  const auto& properties = schema.at("properties").as_object();
  std::vector<std::string> names;
  for (const auto& p : properties) names.emplace_back(p.key());
  EXPECT_EQ(names, (std::vector<std::string>{"x_api_key", "authorization", "x_vesk_integration", "content_type",
                                             "accept", "user_agent", "x_forwarded_for", "x_forwarded_proto"}));
  EXPECT_EQ(properties.at("x_api_key").at("default"), "");
  EXPECT_EQ(properties.at("x_api_key").at("type"), "string");
  EXPECT_EQ(properties.at("authorization").at("default"), nullptr);
  EXPECT_EQ(properties.at("x_forwarded_for").at("description"), "The x-forwarded-for header");
  EXPECT_FALSE(schema.as_object().contains("required"));
}

}  // namespace
}  // namespace vesk::handler
