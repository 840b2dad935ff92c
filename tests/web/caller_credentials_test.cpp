// The key a head names, read from its bytes as they come, before the head is
// parsed: the one a check of the whole head would be given.

#include "web/caller_credentials.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vesk::web {
namespace {

TEST(CallerCredentials, AHeadNamesTheKeyOfItsLastWholeKeyField) {
  struct Case {
    const char* name;
    std::string_view head;
    std::string_view key;  // empty: none named yet
  };
  const Case kCases[] = {
      {"a whole head", "GET / HTTP/1.1\r\nHost: x\r\nX-Api-Key: vsk_a.b\r\n\r\n", "vsk_a.b"},
      {"spaces around it", "GET / HTTP/1.1\r\nx-api-key: \t vsk_a.b \r\n", "vsk_a.b"},
      {"the other spelling", "GET / HTTP/1.1\r\nX_API_KEY: k\r\n", "k"},
      {"a user's token after it", "GET / HTTP/1.1\r\nX-Api-Key: k:user-token\r\n", "k"},
      {"the last of two", "GET / HTTP/1.1\r\nX-Api-Key: first\r\nX-Api-Key: second\r\n", "second"},
      {"the last whole one while another comes",
       "GET / HTTP/1.1\r\nX-Api-Key: first\r\nX-Api-Key: sec", "first"},
      {"a field still coming", "GET / HTTP/1.1\r\nX-Api-Key: vsk_a", ""},
      {"bare line feeds", "GET / HTTP/1.1\nX-Api-Key: k\n", "k"},
      {"none", "GET / HTTP/1.1\r\nHost: x\r\nX-Api-Keys: k\r\n\r\n", ""},
      {"a name that only begins alike", "GET / HTTP/1.1\r\nX-Api-Key-Id: k\r\n", ""},
      {"past the head's end, in its body", "POST / HTTP/1.1\r\nHost: x\r\n\r\nX-Api-Key: k\r\n", ""},
      {"in the request line", "GET /X-Api-Key: k HTTP/1.1\r\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_key_named(c.head), c.key);
  }
}

// The key a parsed head names is the one its bytes named: the route's
// check, and the owner the request is counted under before its place,
// read the same key.
TEST(CallerCredentials, ParsedHeadersNameTheKeyTheirBytesNamed) {
  struct Case {
    const char* name;
    Headers headers;
    std::string_view key;
  };
  const Case kCases[] = {
      {"the key alone", Headers{{"X-Api-Key", "vsk_a.b"}}, "vsk_a.b"},
      {"a user's token after it", Headers{{"x-api-key", " k:user-token "}}, "k"},
      {"the other spelling", Headers{{"Host", "x"}, {"X_API_KEY", "k"}}, "k"},
      {"the last of two", Headers{{"X-Api-Key", "first"}, {"X-Api-Key", "second"}}, "second"},
      {"none", Headers{{"Host", "x"}, {"X-Api-Keys", "k"}}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_key_of(c.headers), c.key);
  }
}

}  // namespace
}  // namespace vesk::web
