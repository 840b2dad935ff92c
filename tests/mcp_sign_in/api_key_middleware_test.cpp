#include <gtest/gtest.h>

#include <optional>

#include "mcp_sign_in/api_key_auth_middleware.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace vesk::mcp_sign_in {
namespace {

// What the wrapped application sees of the request's headers.
web::Headers seen_by_app(web::Headers headers) {
  web::Request request = web::make_request("POST", "/mcp", std::move(headers));
  std::optional<web::Headers> seen;
  const auto middleware = api_key_to_authorization_middleware();
  const auto answer = middleware(request, [&](web::Request& passed) {
    seen = passed.headers;
    return web::text_response("ok");
  });
  EXPECT_EQ(answer.body, "ok");
  return seen.value_or(web::Headers{{"app", "not called"}});
}

TEST(ApiKeyToAuthorizationMiddleware, SplitsAColonJoinedKeyOnlyWithoutAuthorization) {
  struct Case {
    const char* name;
    web::Headers in;
    web::Headers out;
  };
  const Case cases[] = {
      {"no key", {{"accept", "*/*"}}, {{"accept", "*/*"}}},
      {"key without colon", {{"X-Api-Key", "abc"}}, {{"X-Api-Key", "abc"}}},
      {"empty key", {{"X-Api-Key", ""}}, {{"X-Api-Key", ""}}},
      {"key and token",
       {{"X-Api-Key", "abc:tok"}, {"accept", "*/*"}},
       {{"X-Api-Key", "abc"}, {"accept", "*/*"}, {"authorization", "Bearer tok"}}},
      {"split at the first colon",
       {{"x-api-key", "abc:tok:more"}},
       {{"x-api-key", "abc"}, {"authorization", "Bearer tok:more"}}},
      {"leading colon", {{"X-API-KEY", ":tok"}}, {{"X-API-KEY", ""}, {"authorization", "Bearer tok"}}},
      {"trailing colon", {{"X-Api-Key", "abc:"}}, {{"X-Api-Key", "abc"}, {"authorization", "Bearer "}}},
      {"authorization present, any case",
       {{"X-Api-Key", "abc:tok"}, {"AUTHORIZATION", ""}},
       {{"X-Api-Key", "abc:tok"}, {"AUTHORIZATION", ""}}},
      {"repeated identical names: the last value counts, both rewritten",
       {{"X-Api-Key", "one:first"}, {"X-Api-Key", "two:second"}},
       {{"X-Api-Key", "two"}, {"X-Api-Key", "two"}, {"authorization", "Bearer second"}}},
      {"names differing in case: the first counts, both rewritten",
       {{"x-api-key", "one:first"}, {"X-Api-Key", "two:second"}},
       {{"x-api-key", "one"}, {"X-Api-Key", "one"}, {"authorization", "Bearer first"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen_by_app(c.in), c.out);
  }
}

TEST(ApiKeyToAuthorizationMiddleware, DropsBytesThatAreNotUtf8FromTheKey) {
  EXPECT_EQ(seen_by_app({{"X-Api-Key",
                          "ab\xff"
                          "c:tok"}}),
            (web::Headers{{"X-Api-Key", "abc"}, {"authorization", "Bearer tok"}}));
}

}  // namespace
}  // namespace vesk::mcp_sign_in
