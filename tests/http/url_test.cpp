#include "http/url.hpp"

#include <gtest/gtest.h>

namespace vesk::http {
namespace {

TEST(UrlEncoding, PercentEncodeKeepsOnlyUnreservedCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  constexpr Case kCases[]{
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b?c#d&e=f+g", "a%2Fb%3Fc%23d%26e%3Df%2Bg"},
      {"%", "%25"},
      {"ü", "%C3%BC"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode(c.in), c.out);
  }
}

TEST(UrlEncoding, PathSegmentNeverLeavesADotSegment) {
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("..."), "...");
  EXPECT_EQ(path_segment("a/.."), "a%2F..");
}

TEST(UrlEncoding, FormEncodeWritesSpaceAsPlusAndKeepsOrderAndRepeats) {
  EXPECT_EQ(form_encode({{"q", "a b+c"}, {"q", "x&y=z"}, {"empty", ""}, {"ü", "é"}}),
            "q=a+b%2Bc&q=x%26y%3Dz&empty=&%C3%BC=%C3%A9");
  EXPECT_EQ(form_encode({}), "");
}

TEST(UrlEncoding, AppendQueryJoinsExistingQueryAndKeepsFragmentLast) {
  struct Case {
    const char* url;
    const char* out;
  };
  constexpr Case kCases[]{
      {"https://h/p", "https://h/p?a=1&b=x%20y"},
      {"https://h/p?x=0", "https://h/p?x=0&a=1&b=x%20y"},
      {"https://h/p?", "https://h/p?a=1&b=x%20y"},
      {"https://h/p?x=0&", "https://h/p?x=0&a=1&b=x%20y"},
      {"https://h/p#frag", "https://h/p?a=1&b=x%20y#frag"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(append_query(c.url, {{"a", "1"}, {"b", "x y"}}), c.out);
  }
  EXPECT_EQ(append_query("https://h/p?x=0", {}), "https://h/p?x=0");
}

}  // namespace
}  // namespace vesk::http
