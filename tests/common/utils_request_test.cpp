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
  // Expected texts as the reference URL routines of Python 3.11 produce them.
  const Case kCases[] = {
      {"https://app.example.com/done", "user_identifier", "octocat",
       "https://app.example.com/done?user_identifier=octocat"},
      {"https://app.example.com/done#frag", "user_identifier", "a b",
       "https://app.example.com/done?user_identifier=a+b#frag"},
      {"https://app.example.com/done?x=1&user_identifier=old&y=2&user_identifier=older", "user_identifier", "new",
       "https://app.example.com/done?x=1&user_identifier=new&y=2"},
      {"https://app.example.com/cb?state=1", "user_identifier", "me@example.com",
       "https://app.example.com/cb?state=1&user_identifier=me%40example.com"},
      {"https://app.example.com/cb?empty=&bare&keep=1", "k", "v", "https://app.example.com/cb?keep=1&k=v"},
      {"https://app.example.com/cb?v=a%20b&t=%7E&p=a/b:c", "k", "v",
       "https://app.example.com/cb?v=a+b&t=~&p=a%2Fb%3Ac&k=v"},
      {"https://app.example.com/cb?a=1#", "k", "v", "https://app.example.com/cb?a=1&k=v"},
      {"HTTPS://App.Example.COM/cb", "k", "v", "https://App.Example.COM/cb?k=v"},
      {"https://app.example.com/cb?User_Identifier=x", "user_identifier", "y",
       "https://app.example.com/cb?User_Identifier=x&user_identifier=y"},
      {"https://app.example.com/cb?a=1", "k", "", "https://app.example.com/cb?a=1&k="},
      {"https://app.example.com/a;p=1/b;q=2?x=y", "k", "v", "https://app.example.com/a;p=1/b;q=2?x=y&k=v"},
      {"  \t https://app.example.com/c\nb", "k", "v", "https://app.example.com/cb?k=v"},
      {"https://app.example.com/cb?x=%C3%A9&y=%FF", "k", "é/ü",
       "https://app.example.com/cb?x=%C3%A9&y=%EF%BF%BD&k=%C3%A9%2F%C3%BC"},
      {"https://app.example.com", "k", "v", "https://app.example.com?k=v"},
      {"/relative/path?x=1", "k", "v", "/relative/path?x=1&k=v"},
      {"https://[::1]:8080/cb", "k", "v", "https://[::1]:8080/cb?k=v"},
      {"https://app.example.com/cb?a+b=c+d", "k", "v&w=x#y", "https://app.example.com/cb?a+b=c+d&k=v%26w%3Dx%23y"},
      {"https://app.example.com/cb?x=1%", "k", "v", "https://app.example.com/cb?x=1%25&k=v"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(append_query_param(c.url, c.key, c.value), c.expected);
  }
}

TEST(AppendQueryParam, RefusesUnbalancedIpv6Brackets) {
  EXPECT_THROW((void)append_query_param("https://[::1/cb", "k", "v"), std::invalid_argument);
  EXPECT_THROW((void)append_query_param("https://a]b/cb", "k", "v"), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::utils
