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
    // Split where it is, over what the last request left.
    std::string path = c.target;
    std::string query = "stale=1";
    split_owned_target(path, query);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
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

TEST(TargetTest, AnOwnedPathDecodesAsABorrowedOne) {
  for (const char* raw : {"/connectors/bench/items", "/connectors%2fsql%2Fauth-schema", "/a%20b/%C3%A9%2F%41", "/tail%2",
                          "/caf\xc3\xa9", ""}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(decode_owned_path(raw), decode_path(std::string_view(raw)));
  }
}

TEST(TargetTest, JsonMediaTypeReadInPlaceAsTheLowerCasedType) {
  const char* const kTypes[] = {"application/json",
                                "Application/JSON; charset=utf-8",
                                "  application/json  ;x=1",
                                "application/vnd.api+JSON",
                                "+json",
                                "json",
                                "application/jsonx",
                                "application/json-seq",
                                "text/plain; note=+json",
                                "application/ json",
                                "\tapplication/problem+json\t",
                                ";application/json",
                                ""};
  for (const char* type : kTypes) {
    SCOPED_TRACE(type);
    const std::string lowered = media_type_of(type);
    EXPECT_EQ(is_json_media_type(type), lowered == "application/json" || lowered.ends_with("+json"));
  }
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

TEST(RequestHeadTest, FieldsAsSentAndFramingRead) {
  const auto parsed = parse_request_head(
      "POST /a%2Fb?x=1 HTTP/1.1\r\nHost: a\r\nx-Token:\t v%2B1 \r\nX-TOKEN: v2\r\nA:\r\nB: x:y\r\n"
      "Content-Length: 5\r\ncontent-length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(parsed.head) << parsed.detail;
  EXPECT_EQ(parsed.head->method, "POST");
  EXPECT_EQ(parsed.head->target, "/a%2Fb?x=1");
  EXPECT_EQ(parsed.head->headers, (Headers{{"Host", "a"}, {"x-Token", "v%2B1"}, {"X-TOKEN", "v2"}, {"A", ""},
                                           {"B", "x:y"}, {"Content-Length", "5"}, {"content-length", "5"},
                                           {"Expect", "100-continue"}}));
  EXPECT_EQ(parsed.head->content_length, 5u);
  EXPECT_FALSE(parsed.head->chunked);
  EXPECT_TRUE(parsed.head->keep_alive);
  EXPECT_TRUE(parsed.head->expect_continue);

  struct Case {
    const char* what;
    std::string head;
    bool keep_alive;
    bool chunked;
    bool expect_continue = false;
  };
  const Case framings[] = {
      {"HTTP/1.1 keeps alive", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, false},
      {"close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, Close\r\n\r\n", false, false},
      {"HTTP/1.0 closes, needs no host", "GET / HTTP/1.0\r\n\r\n", false, false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", true, true},
      {"HTTP/1.1 waiting for 100 Continue",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nExpect: 100-Continue\r\n\r\n", true, false, true},
      {"HTTP/1.0 expecting 100-continue: ignored, it cannot be sent one",
       "POST / HTTP/1.0\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n", false, false, false},
  };
  for (const auto& c : framings) {
    SCOPED_TRACE(c.what);
    const auto result = parse_request_head(c.head);
    ASSERT_TRUE(result.head) << result.detail;
    EXPECT_EQ(result.head->keep_alive, c.keep_alive);
    EXPECT_EQ(result.head->chunked, c.chunked);
    EXPECT_EQ(result.head->expect_continue, c.expect_continue);
  }
}

// Every way two readers could frame a request differently is refused.
TEST(RequestHeadTest, AmbiguousOrMalformedHeadsAreRefused) {
  struct Case {
    const char* what;
    std::string fields;  // between the request line and the blank line
    int status;
    std::string request_line = "POST / HTTP/1.1";
  };
  const Case cases[] = {
      {"length with transfer-encoding", "Host: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"differing lengths", "Host: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n", 400},
      {"length list", "Host: a\r\nContent-Length: 3, 3\r\n", 400},
      {"signed length", "Host: a\r\nContent-Length: +2\r\n", 400},
      {"hex length", "Host: a\r\nContent-Length: 0x10\r\n", 400},
      {"empty length", "Host: a\r\nContent-Length:\r\n", 400},
      {"huge length", "Host: a\r\nContent-Length: 99999999999999999999\r\n", 400},
      {"blank before colon", "Host: a\r\nContent-Length : 3\r\n", 400},
      {"obs-fold", "Host: a\r\nX-A: 1\r\n 2\r\n", 400},
      {"line without colon", "Host: a\r\nnocolon\r\n", 400},
      {"empty name", "Host: a\r\n: x\r\n", 400},
      {"non-token name", "Host: a\r\nA(b): 1\r\n", 400},
      {"NUL in value", std::string("Host: a\r\nX: a\0b\r\n", 18), 400},
      {"CR in value", "Host: a\r\nX: a\rb\r\n", 400},
      {"bare LF line end", "Host: a\nX: b\r\n", 400},
      {"no host", "X: a\r\n", 400},
      {"two hosts", "Host: a\r\nHost: b\r\n", 400},
      {"unknown transfer coding", "Host: a\r\nTransfer-Encoding: gzip\r\n", 501},
      {"chunked not alone", "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
      {"unknown method", "Host: a\r\n", 400, "PROPFIND / HTTP/1.1"},
      {"lower-case method", "Host: a\r\n", 400, "get / HTTP/1.1"},
      {"other version", "Host: a\r\n", 400, "GET / HTTP/2.0"},
      {"two blanks in request line", "Host: a\r\n", 400, "GET  / HTTP/1.1"},
      {"target not a path", "Host: a\r\n", 400, "GET x HTTP/1.1"},
      {"request line too long", "Host: a\r\n", 414, "GET /" + std::string(9000, 'a') + " HTTP/1.1"},
      {"field line too long", "Host: a\r\nX: " + std::string(9000, 'a') + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = parse_request_head(c.request_line + "\r\n" + c.fields + "\r\n");
    EXPECT_FALSE(result.head);
    EXPECT_EQ(result.status, c.status);
  }
  HeadLimits few;
  few.max_field_count = 2;
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\n\r\n", few).status, 431);
}

// Field names are told apart by their bytes, not only their length, and a
// head is refused for its first bad line even where its end is bad too.
TEST(RequestHeadTest, LookAlikeNamesAndBrokenEndsKeepTheirAnswers) {
  struct Case {
    const char* what;
    std::string head;
    int status;  // 0: accepted
    std::string detail = "Bad Request";
  };
  const std::string long_value(9000, 'a');
  const Case cases[] = {
      {"look-alike of host counts as no host", "GET / HTTP/1.1\r\nHosu: a\r\n\r\n", 400},
      {"look-alike of the length is a plain field", "GET / HTTP/1.1\r\nHost: a\r\nContent_Length: x\r\n\r\n", 0},
      {"look-alike of the coding is a plain field", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encodinh: x\r\n\r\n", 0},
      {"host in other case is a second host", "GET / HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n", 400},
      {"lengths differing in their names' case",
       "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 3\r\nCONTENT-LENGTH: 4\r\n\r\n", 400},
      {"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f b\r\n\r\n", 400},
      {"control in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01 b\r\n\r\n", 400},
      {"LF in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\nb\r\n\r\n", 400},
      {"tab and high bytes in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb \xc3\xa9\r\n\r\n", 0},
      {"bytes after the blank line", "GET / HTTP/1.1\r\nHost: a\r\n\r\nX", 400},
      {"a line after the blank line", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nX: 1\r\n", 400},
      {"bytes after the blank line of a head refused later",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nX", 400},
      {"no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", 400},
      {"cut inside a line", "GET / HTTP/1.1\r\nHost: a\r\nX: b", 400},
      {"cut after the blank line's CR", "GET / HTTP/1.1\r\nHost: a\r\n\r", 400},
      {"no line end at all", "GET / HTTP/1.1", 400},
      {"long request line of a cut head", "GET /" + long_value + " HTTP/1.1\r\nHost: a", 414, "URI Too Long"},
      {"bad length before a cut end", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\nY: 1", 400},
      {"long field line", "GET / HTTP/1.1\r\nHost: a\r\nX: " + long_value + "\r\n\r\n", 400,
       "Header field line too long"},
      {"long field line with a NUL", "GET / HTTP/1.1\r\nHost: a\r\nX: \0" + long_value + "\r\n\r\n", 400,
       "Header field line too long"},
      {"long folded line", "GET / HTTP/1.1\r\nHost: a\r\n X" + long_value + "\r\n\r\n", 400,
       "Header field line too long"},
      {"long field line with a bare LF", "GET / HTTP/1.1\r\nHost: a\r\nX: \n" + long_value + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = parse_request_head(c.head);
    if (c.status == 0) {
      EXPECT_TRUE(result.head) << result.detail;
      continue;
    }
    EXPECT_FALSE(result.head);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.detail, c.detail);
  }
}

// A connection reads every request into the same head: nothing of one may
// show in the next.
TEST(RequestHeadTest, HeadReadAgainKeepsNothingOfTheLastOne) {
  RequestHead head;
  ASSERT_EQ(parse_request_head("POST /first/a/rather/long/path?q=1 HTTP/1.1\r\nHost: a\r\n"
                               "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\nConnection: close\r\n"
                               "X-Long: a value longer than any short string\r\nX-More: 1\r\n\r\n",
                               head)
                .status,
            0);
  ASSERT_TRUE(head.chunked);
  ASSERT_EQ(parse_request_head("GET /b HTTP/1.0\r\nX-Long: short\r\n\r\n", head).status, 0);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/b");
  EXPECT_EQ(head.minor_version, 0);
  EXPECT_EQ(head.headers, (Headers{{"X-Long", "short"}}));
  EXPECT_FALSE(head.chunked);
  EXPECT_FALSE(head.expect_continue);
  EXPECT_FALSE(head.keep_alive);
  EXPECT_FALSE(head.content_length);

  ASSERT_EQ(parse_request_head("PUT /c HTTP/1.1\r\nHost: b\r\nContent-Length: 2\r\n\r\n", head).status, 0);
  EXPECT_EQ(head.content_length, 2u);
  EXPECT_TRUE(head.keep_alive);
  ASSERT_EQ(parse_request_head("GET /d HTTP/1.1\r\nHost: b\r\n\r\n", head).status, 0);
  EXPECT_FALSE(head.content_length);
  EXPECT_EQ(head.headers, (Headers{{"Host", "b"}}));
}

TEST(ChunkedDecoderTest, DecodesInPiecesAndRefusesBadFraming) {
  const std::string body = "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  // Fed one byte at a time, the way a slow peer sends it.
  ChunkedDecoder decoder;
  std::string out;
  std::string pending;
  std::size_t fed = 0;
  for (const char c : body) {
    if (decoder.state() != ChunkedDecoder::State::more) break;
    pending += c;
    const std::size_t used = decoder.feed(pending, out);
    pending.erase(0, used);
    ++fed;
  }
  EXPECT_EQ(decoder.state(), ChunkedDecoder::State::done);
  EXPECT_EQ(out, "abcde");
  EXPECT_EQ(body.substr(fed), "NEXT");  // the next request's bytes are left alone

  for (const std::string bad : {"zz\r\n", "3\r\nabcX\r\n", "3\nabc\r\n", "-1\r\n", "1000000000000000000\r\n"}) {
    SCOPED_TRACE(bad);
    ChunkedDecoder d;
    std::string o;
    (void)d.feed(bad, o);
    EXPECT_EQ(d.state(), ChunkedDecoder::State::bad);
  }
}

// What a new decoder makes of `input` fed at once under `limits`.
struct Fed {
  std::size_t used = 0;
  ChunkedDecoder::State state = ChunkedDecoder::State::more;
  std::uint64_t body_bytes = 0;
  std::size_t out_size = 0;
};

Fed feed_at_once(std::string_view input, const ChunkLimits& limits) {
  ChunkedDecoder decoder;
  std::string out;
  const std::size_t used = decoder.feed(input, out, limits);
  return {used, decoder.state(), decoder.body_bytes(), out.size()};
}

// The limits hold where the framing shows they are passed: a chunk at its size
// line, before any of its data, and trailers as their lines arrive.
TEST(ChunkedDecoderTest, RefusesAChunkAtItsSizeLineAndTrailersPastTheirBound) {
  constexpr ChunkLimits kLimits{.max_body_bytes = 8, .max_trailer_bytes = 32};
  using State = ChunkedDecoder::State;
  struct Case {
    const char* what;
    std::string input;
    State state;
    std::size_t used;  // how much of the input was read when it stopped
  };
  const std::string many_trailers = "0\r\nA: 1234567890\r\nB: 1234567890\r\nC: 1\r\n\r\n";
  const Case cases[] = {
      {"a chunk larger than the body may be", "7fffffff\r\nabc", State::body_too_large, 10},
      {"a chunk that takes the body past it", "5\r\nabcde\r\n4\r\nfghi\r\n0\r\n\r\n", State::body_too_large,
       13},
      {"a body at the bound", "5\r\nabcde\r\n3\r\nfgh\r\n0\r\n\r\n", State::done, 23},
      {"trailers past their bound", many_trailers, State::trailers_too_large, 33},
      {"a trailer line past the bound before its end", "0\r\nA: " + std::string(40, 'a'),
       State::trailers_too_large, 3},
      {"trailers within their bound", "0\r\nA: 1234567890\r\nB: 12345678\r\n\r\n", State::done, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fed fed = feed_at_once(c.input, kLimits);
    EXPECT_EQ(fed.used, c.used);
    EXPECT_EQ(fed.state, c.state);
    EXPECT_LE(fed.out_size, kLimits.max_body_bytes);
  }
}

// The framing around a chunked body's data (size lines, extensions, line
// ends, trailers) may take a floor and a few bytes for each byte of data:
// one-byte chunks pass, extensions around next to no data are refused where
// they pass the bound, a line cut short included, and only data counts as
// what the body brought.
TEST(ChunkedDecoderTest, FramingIsBoundedByTheDataItCarries) {
  constexpr ChunkLimits kLimits{.framing_floor_bytes = 64, .framing_per_body_byte = 8};
  using State = ChunkedDecoder::State;
  std::string one_byte_chunks;
  for (int i = 0; i < 100; ++i) one_byte_chunks += "1\r\nx\r\n";
  std::string extended_chunks;
  for (int i = 0; i < 4; ++i) extended_chunks += "1;x=" + std::string(30, 'e') + "\r\nx\r\n";
  struct Case {
    const char* what;
    std::string input;
    State state;
    std::size_t used;
    std::uint64_t body_bytes;
  };
  const Case cases[] = {
      {"one-byte chunks with bare size lines", one_byte_chunks + "0\r\n\r\n", State::done,
       one_byte_chunks.size() + 5, 100},
      // 38 bytes of framing around each byte: the second size line passes 64 + 8.
      {"long extensions around single bytes", extended_chunks, State::framing_too_large, 39, 1},
      {"an extension cut short past the bound", "1;x=" + std::string(70, 'e'), State::framing_too_large, 0, 0},
      {"trailers count with the rest", "1\r\nx\r\n0\r\nX-Sum: " + std::string(60, 's') + "\r\n\r\n",
       State::framing_too_large, 9, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fed fed = feed_at_once(c.input, kLimits);
    EXPECT_EQ(fed.used, c.used);
    EXPECT_EQ(fed.state, c.state);
    EXPECT_EQ(fed.body_bytes, c.body_bytes);
    EXPECT_EQ(fed.out_size, c.body_bytes);
  }
}

TEST(TargetTest, EncodedSlashStaysEncodedInThePath) {
  EXPECT_EQ(decode_path("/connectors%2fsql%2Fauth-schema"), "/connectors%2fsql%2Fauth-schema");
  EXPECT_EQ(decode_path("/a%20b/%C3%A9%2F%41"), "/a b/é%2FA");
  EXPECT_EQ(decode_path("/tail%2"), "/tail%2");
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
