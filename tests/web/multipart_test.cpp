#include "json/value_budget.hpp"
#include "web/body.hpp"
#include "web/multipart.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::web {
namespace {

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

std::string part(const std::string& disposition, const std::string& data, const std::string& extra = "") {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + data + "\r\n";
}

TEST(MultipartTest, ReadsFieldsAndFiles) {
  const std::string body = "preamble to ignore\r\n" + part(R"(form-data; name="title")", "Hello\r\nWorld") +
                           part(R"(form-data; name="upload"; filename="r\u00e9sum\u00e9.bin")",
                                std::string("\0\x01--XyZ-not-a-boundary\r\n--XyZnot\r\n", 34),
                                "Content-Type: application/octet-stream\r\n") +
                           part(R"(form-data; name="empty"; filename="")", "") +
                           part("form-data; name=ext; filename*=UTF-8''%E2%82%AC.txt", "x") + "--XyZ--\r\nepilogue";
  const auto parts = parse_multipart(kType, body);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "title");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_EQ(parts[0].data, "Hello\r\nWorld");
  EXPECT_EQ(parts[1].name, "upload");
  EXPECT_EQ(parts[1].filename, "r\\u00e9sum\\u00e9.bin");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  // Look-alike delimiters inside data stay data, as does the data's own last line break.
  EXPECT_EQ(parts[1].data, std::string("\0\x01--XyZ-not-a-boundary\r\n--XyZnot\r\n", 34));
  EXPECT_EQ(parts[2].filename, "");
  EXPECT_EQ(parts[2].data, "");
  EXPECT_EQ(parts[3].filename, "\xE2\x82\xAC.txt");
  EXPECT_EQ(parts[1].headers.value_or("content-disposition", "").substr(0, 9), "form-data");
}

TEST(MultipartTest, AcceptsQuotedBoundaryBareLineFeedsAndNoParts) {
  const std::string lf = "--a b\nContent-Disposition: form-data; name=\"x\"\n\nvalue\n--a b--";
  const auto parts = parse_multipart(R"(Multipart/Form-Data; charset=utf-8; boundary="a b")", lf);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "value");
  EXPECT_TRUE(parse_multipart(kType, "--XyZ--").empty());
}

TEST(MultipartTest, BrokenInputIsA400NeverACrash) {
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
  };
  const std::string good = part(R"(form-data; name="a")", "1");
  const Case cases[] = {
      {"not multipart", "application/json", good + "--XyZ--"},
      {"no boundary", "multipart/form-data", good + "--XyZ--"},
      {"empty boundary", "multipart/form-data; boundary=", good},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"boundary with bad char", "multipart/form-data; boundary=a\x01", ""},
      {"empty body", kType, ""},
      {"no opening boundary", kType, "just text"},
      {"cut off in data", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf a fi"},
      {"cut off in headers", kType, "--XyZ\r\nContent-Disposition: form-da"},
      {"missing close", kType, good},
      {"no disposition", kType, "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--"},
      {"no name", kType, part("form-data; filename=\"f\"", "x") + "--XyZ--"},
      {"not form-data", kType, part("attachment; name=\"a\"", "x") + "--XyZ--"},
      {"header without colon", kType, "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--"},
      {"look-alike close is data, so no close", kType, good + "--XyZjunk"},
      {"bad filename*", kType, part("form-data; name=a; filename*=nonsense", "x") + "--XyZ--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)parse_multipart(c.content_type, c.body);
      ADD_FAILURE() << "accepted";
    } catch (const MultipartError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_FALSE(e.detail().empty());
    }
  }
}

TEST(MultipartTest, LimitsPartsAndHeaders) {
  std::string many;
  for (int i = 0; i < 4; ++i) many += part("form-data; name=\"p" + std::to_string(i) + "\"", "v");
  many += "--XyZ--";
  MultipartLimits limits;
  limits.max_parts = 4;
  EXPECT_EQ(parse_multipart(kType, many, limits).size(), 4u);
  limits.max_parts = 3;
  EXPECT_THROW((void)parse_multipart(kType, many, limits), MultipartError);

  limits = {};
  limits.max_part_header_bytes = 100;
  const std::string big_header = part("form-data; name=\"a\"", "v", "X-Pad: " + std::string(200, 'p') + "\r\n") +
                                 "--XyZ--";
  EXPECT_THROW((void)parse_multipart(kType, big_header, limits), MultipartError);
  limits = {};
  limits.max_part_header_lines = 2;
  const std::string many_lines = part("form-data; name=\"a\"", "v", "A: 1\r\nB: 2\r\n") + "--XyZ--";
  EXPECT_THROW((void)parse_multipart(kType, many_lines, limits), MultipartError);
}

TEST(BodyTest, FormsFromMultipartAndUrlEncoded) {
  Request multipart = make_request("POST", "/", {{"Content-Type", kType}},
                                   part(R"(form-data; name="f")", "1") + part(R"(form-data; name="f")", "2") +
                                       part(R"(form-data; name="doc"; filename="d.txt")", "bytes") + "--XyZ--");
  const Form form = read_form(multipart);
  EXPECT_EQ(form.fields.value_or("f", ""), "2");  // a repeated field keeps its last value
  ASSERT_EQ(form.files.size(), 1u);
  EXPECT_EQ(form.files[0].data, "bytes");

  Request encoded = make_request("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1+2&b=%21");
  EXPECT_EQ(read_form(encoded).fields, (Params{{"a", "1 2"}, {"b", "!"}}));

  Request other = make_request("POST", "/", {{"Content-Type", "text/plain"}}, "a=1");
  EXPECT_TRUE(read_form(other).fields.empty());

  Request broken = make_request("POST", "/", {{"Content-Type", kType}}, "--XyZ\r\n");
  EXPECT_THROW((void)read_form(broken), MultipartError);
}

TEST(BodyTest, JsonBodyStatuses) {
  struct Case {
    const char* content_type;  // nullptr: no header
    const char* body;
    int status;  // 0: parsed
  };
  constexpr Case kCases[] = {
      {"application/json", R"({"a":1})", 0},
      {"application/json; charset=utf-8", "[1]", 0},
      {"application/vnd.api+json", "1", 0},
      {nullptr, R"({"a":1})", 0},
      {"application/json", "", 0},
      {"application/json", R"({"a":)", 400},
      {"application/json", "\xFF", 400},
      {"text/plain", R"({"a":1})", 415},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    Headers headers;
    if (c.content_type) headers.add("Content-Type", c.content_type);
    const Request r = make_request("POST", "/", headers, c.body);
    if (c.status == 0) {
      EXPECT_NO_THROW((void)read_json(r));
      continue;
    }
    try {
      (void)read_json(r);
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
  EXPECT_TRUE(read_json(make_request("POST", "/", {}, "")).is_null());
}

// Parsed into a budgeted arena, a body whose values would take more than the arena
// allows is refused with 413 naming the budget; one within it is read. The budget a
// body's length gives holds its densest shape.
TEST(BodyTest, JsonBodyPastItsValueBudgetIs413) {
  std::string nested = "[";
  while (nested.size() < (2u << 20)) nested += "[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]],";
  nested += "0]";
  const Request densest = make_request("POST", "/", {{"Content-Type", "application/json"}}, nested);
  json::BudgetedArena enough(json::value_budget(nested.size()));
  EXPECT_NO_THROW((void)read_json(densest, &enough));
  const std::size_t short_of_it = nested.size() * 8;
  json::BudgetedArena arena(short_of_it);
  try {
    (void)read_json(densest, &arena);
    ADD_FAILURE() << "accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 413);
    EXPECT_EQ(e.detail(), "Request body too large: the parsed values would take more than " +
                              std::to_string(short_of_it) + " bytes");
  }
  const Request fitting = make_request("POST", "/", {{"Content-Type", "application/json"}}, R"({"rows":[{"a":1}]})");
  json::BudgetedArena small(json::value_budget(fitting.body.size()));
  EXPECT_EQ(read_json(fitting, &small).at("rows").at(0).at("a"), 1);
}

}  // namespace
}  // namespace vesk::web
