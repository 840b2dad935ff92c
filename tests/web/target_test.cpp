#include "web/header_params.hpp"
#include "web/request.hpp"
#include "web/request_head.hpp"
#include "web/target.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vesk::web {
namespace {

TEST(TargetTest, SplitsPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  constexpr Case kCases[] = {
      {"/a/b?x=1&y=2", "/a/b", "x=1&y=2"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/a#frag?x", "/a", ""},
      {"/a?x=1#frag", "/a", "x=1"},
      {"http://host:8080/p/q?z=9", "/p/q", "z=9"},
      {"http://host", "/", ""},
      {"http://host?x", "/", "x"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const auto t = split_target(c.target);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
  }
}

TEST(TargetTest, PercentDecodingKeepsBadEscapesAndMendsBadUtf8) {
  struct Case {
    const char* in;
    bool plus;
    const char* out;
  };
  constexpr Case kCases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%41%4a%4A", false, "AJJ"},
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%C3%A9", false, "\xC3\xA9"},
      {"%FF", false, "\xEF\xBF\xBD"},        // not UTF-8: U+FFFD
      {"%C3", false, "\xEF\xBF\xBD"},        // cut-off sequence
      {"%2Fetc%2Fpasswd", false, "/etc/passwd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, c.plus), c.out);
  }
  EXPECT_EQ(percent_encode("a b/é\r\n", "/"), "a%20b/%C3%A9%0D%0A");
}

TEST(TargetTest, QueryParsingKeepsOrderBlanksAndRepeats) {
  const Params p = parse_query("a=1&b=&c&a=2&&x+y=%26%3D&=v");
  const Params expected{{"a", "1"}, {"b", ""}, {"c", ""}, {"a", "2"}, {"x y", "&="}, {"", "v"}};
  EXPECT_EQ(p, expected);
  EXPECT_EQ(p.value_or("a", "?"), "2");  // the last of a repeated name
  EXPECT_EQ(p.get_all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(p.get("zz").has_value());
  EXPECT_EQ(parse_query(encode_form({{"name", "a b&c=d+é"}, {"k", ""}})),
            (Params{{"name", "a b&c=d+é"}, {"k", ""}}));
}

TEST(HeaderValueTest, ParsesParametersLeniently) {
  struct Case {
    const char* in;
    const char* value;
    const char* name;
    const char* filename;
  };
  constexpr Case kCases[] = {
      {R"(form-data; name="file"; filename="a.txt")", "form-data", "file", "a.txt"},
      {R"(form-data;name=plain;FILENAME="x y.txt")", "form-data", "plain", "x y.txt"},
      {R"(form-data; name="a;b"; filename="q\"uote")", "form-data", "a;b", "q\"uote"},
      {R"(form-data; name="f"; filename="C:\dir\file.txt")", "form-data", "f", "C:\\dir\\file.txt"},
      {R"(form-data; junk; name="n")", "form-data", "n", nullptr},
      {R"(form-data; name="unterminated)", "form-data", "unterminated", nullptr},
      {"  text/plain  ", "text/plain", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const HeaderValue v = parse_header_value(c.in);
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.params.get("name"), c.name ? std::optional<std::string>(c.name) : std::nullopt);
    EXPECT_EQ(v.params.get("filename"), c.filename ? std::optional<std::string>(c.filename) : std::nullopt);
  }
  EXPECT_EQ(media_type_of("Application/JSON; charset=utf-8"), "application/json");
}

TEST(RequestTest, CookiesHostAndIds) {
  Request r = make_request("GET", "/p%20q?x=1", {{"Host", "example.com:8080"}, {"Cookie", "a=1; b=\"two\"; a=3"},
                                                 {"cookie", "c=4;;  d = 5 "}});
  EXPECT_EQ(r.path, "/p q");
  EXPECT_EQ(r.query_string, "x=1");
  EXPECT_EQ(r.cookies(), (std::map<std::string, std::string>{{"a", "3"}, {"b", "two"}, {"c", "4"}, {"d", "5"}}));
  r.root_path = "/github";
  EXPECT_EQ(r.base_url(), "http://example.com:8080/github/");
  EXPECT_EQ(r.headers.value_or("HOST", ""), "example.com:8080");

  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(new_request_id());
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(RequestHeadTest, FieldsAsSentWithInvalidLinesSkipped) {
  struct Case {
    const char* what;
    std::string head;
    Headers fields;
  };
  const Case cases[] = {
      {"order, spelling, repeats, raw escapes",
       "GET / HTTP/1.1\r\nHost: a\r\nx-Token:\t v%2B1 \r\nX-TOKEN: v2\r\n\r\n",
       {{"Host", "a"}, {"x-Token", "v%2B1"}, {"X-TOKEN", "v2"}}},
      {"stops at the blank line", "GET / HTTP/1.1\r\nA: 1\r\n\r\nB: 2\r\n\r\n", {{"A", "1"}}},
      {"empty value and colon in value", "GET / HTTP/1.1\r\nA:\r\nB: x:y\r\n\r\n", {{"A", ""}, {"B", "x:y"}}},
      {"bare LF lines and unterminated tail", "GET / HTTP/1.1\r\nA: 1\nB: 2\r\nC: 3", {{"B", "2"}}},
      {"blank before colon", "GET / HTTP/1.1\r\nA : 1\r\nB: 2\r\n\r\n", {{"B", "2"}}},
      {"no colon, non-token name", "GET / HTTP/1.1\r\nnocolon\r\nA(b): 1\r\n:x\r\nC: 3\r\n\r\n", {{"C", "3"}}},
      {"stray CR or NUL in value", std::string("GET / HTTP/1.1\r\nA: x\ry\r\nB: x\0y\r\nC: ok\r\n\r\n", 41),
       {{"C", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_head_fields(c.head), c.fields);
  }
}

TEST(HeadersTest, CaseInsensitiveOrderedAndSpellingKept) {
  Headers h{{"Content-Type", "a"}, {"X-Multi", "1"}, {"x-multi", "2"}, {"Accept", "b"}};
  EXPECT_EQ(h.value_or("content-type", ""), "a");
  EXPECT_EQ(h.get_all("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  h.set("X-MULTI", "3");
  const Headers expected{{"Content-Type", "a"}, {"X-MULTI", "3"}, {"Accept", "b"}};
  EXPECT_EQ(h, expected);
  EXPECT_EQ(h.remove("accept"), 1u);
  EXPECT_FALSE(h.contains("Accept"));
}

}  // namespace
}  // namespace vesk::web
