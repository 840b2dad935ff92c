#include "utils/request.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vesk::utils {
namespace {

TEST(AppendQueryParam, SetsOneParameterAndKeepsTheRest) {
  struct Case {
    const char* url;
    const char* key;
    const char* value;
    const char* expected;
  };
  const Case kCases[] = {
      {"https://app.example.com/done", "user_identifier", "octocat",
       "https://app.example.com/done?user_identifier=octocat"},
      {"https://app.example.com/done#frag", "user_identifier", "a b",
       "https://app.example.com/done?user_identifier=a+b#frag"},
      {"https://app.example.com/done?x=1&user_identifier=old&y=2&user_identifier=older", "user_identifier", "new",
       "https://app.example.com/done?x=1&user_identifier=new&y=2"},
      {"https://app.example.com/cb?state=1", "user_identifier", "me@example.com",
       "https://app.example.com/cb?state=1&user_identifier=me%40example.com"},
      {"https://app.example.com/cb?a=1#", "k", "v", "https://app.example.com/cb?a=1&k=v"},
      {"HTTPS://App.Example.COM/cb", "k", "v", "https://App.Example.COM/cb?k=v"},
      {"https://app.example.com/cb?User_Identifier=x", "user_identifier", "y",
       "https://app.example.com/cb?User_Identifier=x&user_identifier=y"},
      {"https://app.example.com/cb?a=1", "k", "", "https://app.example.com/cb?a=1&k="},
      {"https://app.example.com/a;p=1/b;q=2?x=y", "k", "v", "https://app.example.com/a;p=1/b;q=2?x=y&k=v"},
      {"  \t https://app.example.com/c\nb", "k", "v", "https://app.example.com/cb?k=v"},
      {"https://app.example.com/cb", "k", "é/ü", "https://app.example.com/cb?k=%C3%A9%2F%C3%BC"},
      {"https://app.example.com", "k", "v", "https://app.example.com?k=v"},
      {"/relative/path?x=1", "k", "v", "/relative/path?x=1&k=v"},
      {"https://[::1]:8080/cb", "k", "v", "https://[::1]:8080/cb?k=v"},
      {"https://app.example.com/cb?a+b=c+d", "k", "v&w=x#y", "https://app.example.com/cb?a+b=c+d&k=v%26w%3Dx%23y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(append_query_param(c.url, c.key, c.value), c.expected);
  }
}

// The caller's server reads its own parameters back: they reach it as written,
// whatever form they take; only the parameter being set changes.
TEST(AppendQueryParam, KeepsTheCallersParametersAsWritten) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case kCases[] = {
      {"https://app.example.com/cb?debug", "https://app.example.com/cb?debug&user_identifier=me"},
      {"https://app.example.com/cb?token=&debug&keep=1", "https://app.example.com/cb?token=&debug&keep=1&user_identifier=me"},
      {"https://app.example.com/cb?scope=a&scope=b", "https://app.example.com/cb?scope=a&scope=b&user_identifier=me"},
      {"https://app.example.com/cb?v=a%20b&t=%7E&p=a/b:c&x=%FF&y=1%",
       "https://app.example.com/cb?v=a%20b&t=%7E&p=a/b:c&x=%FF&y=1%&user_identifier=me"},
      {"https://app.example.com/cb?a=1&&b=2&", "https://app.example.com/cb?a=1&b=2&user_identifier=me"},
      {"https://app.example.com/cb?user_identifier&debug", "https://app.example.com/cb?user_identifier=me&debug"},
      {"https://app.example.com/cb?user%5Fidentifier=old&x=&user_identifier=", "https://app.example.com/cb?user_identifier=me&x="},
      {"https://app.example.com/cb?", "https://app.example.com/cb?user_identifier=me"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(append_query_param(c.url, "user_identifier", "me"), c.expected);
  }
}

TEST(AppendQueryParam, RefusesUnbalancedIpv6Brackets) {
  EXPECT_THROW((void)append_query_param("https://[::1/cb", "k", "v"), std::invalid_argument);
  EXPECT_THROW((void)append_query_param("https://a]b/cb", "k", "v"), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::utils
