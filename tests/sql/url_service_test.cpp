#include "sql/requests/sql_config.hpp"
#include "sql/services/url_service.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk::sql::services {
namespace {

using requests::SqlConfig;

TEST(SqlUrlServiceTest, EncodeCredentialsKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::optional<std::string> credential;
    const char* encoded;
  };
  const Case kCases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a/b:c@d%e+f g", "a%2Fb%3Ac%40d%25e%2Bf%20g"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.credential.value_or("<null>"));
    EXPECT_EQ(SqlUrlService::encode_credentials(c.credential), c.encoded);
  }
}

TEST(SqlUrlServiceTest, EncodeUrlCredentials) {
  struct Case {
    const char* rule;
    const char* url;
    const char* encoded;
  };
  const Case kCases[] = {
      {"no credentials: unchanged", "PostgreSQL://Host:5432/db?x=1", "PostgreSQL://Host:5432/db?x=1"},
      {"scheme and host lower-cased, last @ ends the user information", "PostgreSQL://user:p@ss@Host.Example:5432/db",
       "postgresql://user:p%40ss@host.example:5432/db"},
      {"port 0 dropped", "mysql://u:p@h:0/db", "mysql://u:p@h/db"},
      {"empty query and fragment dropped", "postgresql://u:p@h/db?#", "postgresql://u:p@h/db"},
      {"query and fragment kept", "postgresql://u:p@h/db?sslmode=require#f", "postgresql://u:p@h/db?sslmode=require#f"},
      {"leading controls and blanks dropped, tab and newline removed", " \x01postgresql://u:p@h/d\tb\n",
       "postgresql://u:p@h/db"},
      {"':' added without a password", "postgresql://user@h/db", "postgresql://user:@h/db"},
      {"empty user name, password kept", "postgresql://:pw@h/db", "postgresql://:pw@h/db"},
      {"empty user name and password: unchanged", "postgresql://:@H/db", "postgresql://:@H/db"},
      {"upper-case escapes stay", "postgresql://u:p%40ss%3A@h/db", "postgresql://u:p%40ss%3A@h/db"},
      {"lower-case escapes become upper case", "postgresql://u:p%2fs@h/db", "postgresql://u:p%2Fs@h/db"},
      {"raw ':' in the password", "postgresql://u:a:b@h/db", "postgresql://u:a%3Ab@h/db"},
      {"':' ends the user name", "postgresql://us:er:pw@h/db", "postgresql://us:er%3Apw@h/db"},
      {"'+' and blank encoded", "postgresql://u:a+b c@h/db", "postgresql://u:a%2Bb%20c@h/db"},
      {"undecodable escape becomes U+FFFD", "postgresql://u:%FF@h/db", "postgresql://u:%EF%BF%BD@h/db"},
      {"'/' in the password ends the network location", "postgresql://u:p/w@h/db", "postgresql://u:p/w@h/db"},
      {"unreadable port: unchanged", "postgresql://u:p@ss@h:abc/db", "postgresql://u:p@ss@h:abc/db"},
      {"port above 65535: unchanged", "postgresql://u:p@ss@h:65536/db", "postgresql://u:p@ss@h:65536/db"},
      {"unsplittable: unchanged", "postgresql://u:p@ss@[::1/db", "postgresql://u:p@ss@[::1/db"},
      {"IPv6 host keeps its brackets", "postgresql://u:p@[::1]:5432/db", "postgresql://u:p@[::1]:5432/db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    const std::string encoded = SqlUrlService::encode_url_credentials(c.url);
    EXPECT_EQ(encoded, c.encoded);
    EXPECT_EQ(SqlUrlService::build_safe_url(c.url), encoded);
    EXPECT_EQ(SqlUrlService::encode_url_credentials(encoded), encoded) << "encoding twice must change nothing";
  }
}

SqlConfig field_form() {
  SqlConfig c;
  c.host = "db.local";
  c.port = 5432;
  c.database = "app";
  c.username = "me@x";
  c.password = "p%w";
  c.driver = "postgresql+psycopg2";
  return c;
}

TEST(SqlUrlServiceTest, BuildUrlFromConfig) {
  struct Case {
    const char* rule;
    SqlConfig config;
    const char* url;
  };
  auto with = [](auto change) {
    SqlConfig c = field_form();
    change(c);
    return c;
  };
  const Case kCases[] = {
      {"URL form: credentials encoded, extra settings ignored",
       with([](SqlConfig& c) {
         c.url = "postgresql://u:p@ss@h/db?sslmode=require";
         c.extra_config = json::Object{{"a", "b"}};
       }),
       "postgresql://u:p%40ss@h/db?sslmode=require"},
      {"field form: credentials taken literally", field_form(), "postgresql+psycopg2://me%40x:p%25w@db.local:5432/app"},
      {"empty url is the field form", with([](SqlConfig& c) { c.url = ""; }),
       "postgresql+psycopg2://me%40x:p%25w@db.local:5432/app"},
      {"empty password", with([](SqlConfig& c) { c.password = ""; }), "postgresql+psycopg2://me%40x:@db.local:5432/app"},
      {"extra settings in order, blank as '+', Python spellings",
       with([](SqlConfig& c) {
         c.extra_config = json::Object{{"sslmode", "verify full/x"}, {"flag", true}, {"n", 5}, {"z", nullptr}};
       }),
       "postgresql+psycopg2://me%40x:p%25w@db.local:5432/app?sslmode=verify+full%2Fx&flag=True&n=5&z=None"},
      {"empty extra settings add no '?'", with([](SqlConfig& c) { c.extra_config = json::Object{}; }),
       "postgresql+psycopg2://me%40x:p%25w@db.local:5432/app"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(SqlUrlService::build_url_from_config(c.config), c.url);
  }
}

TEST(SqlUrlServiceTest, ParseUrlForHash) {
  struct Case {
    const char* url;
    UrlHashParts parts;
  };
  const Case kCases[] = {
      {"PostgreSQL+Psycopg2://Me%40x:pw@DB.Example:5432//app?sslmode=x",
       {"postgresql+psycopg2", "db.example", 5432, "Me@x", "app"}},
      {"mysql://h/db", {"mysql", "h", std::nullopt, std::nullopt, "db"}},
      {"mysql://:pw@h:0", {"mysql", "h", 0, std::nullopt, ""}},
      {"//u@h/db", {"", "h", std::nullopt, "u", "db"}},
      {"postgresql://u:p@h:port/db", {}},
      {"postgresql://u@[zz]/db", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SqlUrlService::parse_url_for_hash(c.url), c.parts);
  }
}

TEST(SqlUrlServiceTest, BuildConfigurationHash) {
  struct Case {
    const char* rule;
    SqlConfig config;
    const char* hash;
  };
  auto url = [](const char* text, std::optional<std::string> identifier = std::nullopt) {
    SqlConfig c;
    c.url = text;
    c.identifier = std::move(identifier);
    return c;
  };
  SqlConfig fields = field_form();
  fields.driver = "PostgreSQL";
  fields.host = "Host";
  SqlConfig identified = field_form();
  identified.identifier = "reporting";
  SqlConfig empty_identifier = field_form();
  empty_identifier.identifier = "";
  const Case kCases[] = {
      {"identifier wins in the URL form", url("postgresql://u:p@h/db", "main-db"), "main-db"},
      {"identifier wins in the field form", identified, "reporting"},
      {"URL form lower-cases and strips the path", url("PostgreSQL://u:secret@Host:5432/db?sslmode=x"),
       "postgresql:host:5432:u:db"},
      {"password and query never count", url("postgresql://u:other@host:5432/db"), "postgresql:host:5432:u:db"},
      {"missing port and user name are None", url("postgresql://host/db"), "postgresql:host:None:None:db"},
      {"unreadable port: five Nones", url("postgresql://u:p@h:99999/db"), "None:None:None:None:None"},
      {"field form keeps the case", fields, "PostgreSQL:Host:5432:me@x:app"},
      {"empty identifier is no identifier", empty_identifier, "postgresql+psycopg2:db.local:5432:me@x:app"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(SqlUrlService::build_configuration_hash(c.config), c.hash);
  }
}

TEST(SqlUrlServiceTest, MaskUrlPasswordHidesEveryPassword) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case kCases[] = {
      {"mysql://u:secret@h:3306/db?charset=utf8mb4", "mysql://u:***@h:3306/db?charset=utf8mb4"},
      {"postgresql://u:@h/db?password=secret&sslmode=require&sslpassword=x",
       "postgresql://u:@h/db?password=***&sslmode=require&sslpassword=***"},
      {"postgresql://u:p%40ss@h/db#f", "postgresql://u:***@h/db#f"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"postgresql://u:secret@[::1/db", "***"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_url_password(c.url), c.shown);
  }
}

}  // namespace
}  // namespace vesk::sql::services
