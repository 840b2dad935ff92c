#include "web/response.hpp"

#include <gtest/gtest.h>

namespace vesk::web {
namespace {

TEST(ResponseTest, ContentDispositionQuotesPlainNamesAndEncodesOthers) {
  struct Case {
    const char* filename;
    const char* header;
  };
  constexpr Case kCases[] = {
      {"report.pdf", R"(attachment; filename="report.pdf")"},
      {"résumé.pdf", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf"},
      {"my file.txt", "attachment; filename*=utf-8''my%20file.txt"},
      {"evil\".txt\r\nX-Injected: 1", "attachment; filename*=utf-8''evil%22.txt%0D%0AX-Injected%3A%201"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.filename);
    const Response r = file_response("bytes", "application/pdf", c.filename);
    EXPECT_EQ(r.headers.value_or("content-disposition", ""), c.header);
    EXPECT_EQ(r.headers.value_or("content-type", ""), "application/pdf");
    EXPECT_EQ(r.body, "bytes");
  }
}

TEST(ResponseTest, FactoriesSetStatusTypeAndBody) {
  const Response j = json_response(json::Object{{"a", 1.0}, {"b", "é"}}, 201, {{"X-Extra", "1"}});
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.body, R"({"a":1.0,"b":"é"})");
  EXPECT_EQ(j.headers.value_or("content-type", ""), "application/json");
  EXPECT_EQ(j.headers.value_or("x-extra", ""), "1");

  EXPECT_EQ(text_response("t").headers.value_or("content-type", ""), "text/plain; charset=utf-8");
  EXPECT_EQ(html_response("<p>").headers.value_or("content-type", ""), "text/html; charset=utf-8");
  EXPECT_EQ(plain_response("x", 200, "text/csv; charset=latin-1").headers.value_or("content-type", ""),
            "text/csv; charset=latin-1");
  EXPECT_FALSE(plain_response("x").headers.contains("content-type"));
  EXPECT_EQ(error_response(404, "Not \"here\"").body, R"({"detail":"Not \"here\""})");

  const Response s = streaming_response([](const ChunkWriter& w) { w("a"); }, "text/event-stream");
  EXPECT_TRUE(s.is_streaming());
}

TEST(ResponseTest, RedirectKeepsUrlSyntaxAndEscapesTheRest) {
  struct Case {
    int status;
    const char* location;
    const char* header;
  };
  constexpr Case kCases[] = {
      {307, "https://a.example/cb?code=1&state=x%2F#f", "https://a.example/cb?code=1&state=x%2F#f"},
      {302, "/relative path/é", "/relative%20path/%C3%A9"},
      {303, "https://a.example/\r\nSet-Cookie: x=1", "https://a.example/%0D%0ASet-Cookie:%20x=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    const Response r = redirect_response(c.location, c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.value_or("location", ""), c.header);
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(redirect_response("/x").status, 307);
}

}  // namespace
}  // namespace vesk::web
