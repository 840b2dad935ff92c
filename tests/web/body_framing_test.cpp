#include "web/http_body_framing.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::web::http_transport {
namespace {

using host::runtime::ShedAt;
using Outcome = BodyFraming::Outcome;

RequestHead head_of(bool chunked, std::optional<std::uint64_t> length, bool expect_continue = false) {
  RequestHead head;
  head.chunked = chunked;
  head.content_length = length;
  head.expect_continue = expect_continue;
  return head;
}

// One take of the bytes buffered: what it used, how much of that was the
// body's data (the rest framing, or the next request's), and how the body
// stands. The bytes after a body are the next request's and stay unused.
TEST(BodyFramingTest, TakesDataAndFramingAndStopsAtTheBodysEnd) {
  struct Case {
    const char* name;
    bool chunked;
    std::uint64_t length;
    std::size_t limit;
    std::uint64_t on_disk;
    std::string_view in;
    std::size_t used;
    std::size_t data;
    Outcome outcome;
    std::string_view out;
  };
  const std::string long_extension = "1;" + std::string(100, 'e') + "\r\nx\r\n0\r\n\r\n";
  const std::string long_trailer = "0\r\nX-Trailer: " + std::string(100, 't') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"declared, next request after it", false, 5, 100, 0, "helloGET /", 5, 5, Outcome::done, "hello"},
      {"declared, more due", false, 10, 100, 0, "hello", 5, 5, Outcome::more, "hello"},
      {"chunked, framing is no data", true, 0, 100, 0, "5\r\nhello\r\n0\r\n\r\nGET", 15, 5, Outcome::done, "hello"},
      {"chunked, cut mid-line", true, 0, 100, 0, "5\r\nhello\r\n0\r", 10, 5, Outcome::more, "hello"},
      {"chunked, at its limit", true, 0, 10, 5, "5\r\nhello\r\n", 10, 5, Outcome::more, "hello"},
      {"chunked, past its limit with what is on disk", true, 0, 10, 6, "5\r\nhello\r\n", 3, 0, Outcome::too_large, ""},
      {"chunked, malformed size", true, 0, 100, 0, "zz\r\n", 4, 0, Outcome::bad, ""},
      {"chunked, trailers past a head", true, 0, 100, 0, long_trailer, 3, 0, Outcome::trailers_too_large, ""},
      {"chunked, framing past its data", true, 0, 100, 0, long_extension, 0, 0, Outcome::framing_too_large, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFraming framing;
    framing.begin(head_of(c.chunked, c.chunked ? std::nullopt : std::optional<std::uint64_t>(c.length)), c.limit);
    std::string out;
    const BodyFraming::Taken taken = framing.take(c.in, out, c.on_disk, 64);
    EXPECT_EQ(taken.used, c.used);
    EXPECT_EQ(taken.data, c.data);
    EXPECT_EQ(taken.outcome, c.outcome);
    EXPECT_EQ(out, c.out);
  }
}

// A body arriving a byte at a time ends where a whole one does.
TEST(BodyFramingTest, DeclaredBodyCountsDownAcrossTakes) {
  BodyFraming framing;
  framing.begin(head_of(false, 3), 100);
  EXPECT_EQ(framing.most_due(), 3U);
  std::string out;
  EXPECT_EQ(framing.take("a", out, 0, 64).outcome, Outcome::more);
  EXPECT_EQ(framing.take_of(10), 2U);
  EXPECT_EQ(framing.take("bcd", out, 0, 64).outcome, Outcome::done);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(framing.remaining(), 0U);
}

// The limit only tightens, names the point that bound it, and a declared
// body is past it with what it already holds; a chunked body's pace is
// bounded by it.
TEST(BodyFramingTest, LimitTightensAndJudgesDeclaredBodies) {
  BodyFraming framing;
  framing.begin(head_of(false, 60), 100);
  EXPECT_EQ(framing.limit_at(), ShedAt::body_bytes);
  EXPECT_FALSE(framing.route_limit_known());
  framing.bound_by(200, ShedAt::public_body_bytes);
  EXPECT_EQ(framing.limit(), 100U);
  EXPECT_EQ(framing.limit_at(), ShedAt::body_bytes);
  framing.bound_by(70, ShedAt::keyless_body_bytes);
  framing.route_limit_resolved();
  EXPECT_EQ(framing.limit(), 70U);
  EXPECT_EQ(framing.limit_at(), ShedAt::keyless_body_bytes);
  EXPECT_TRUE(framing.route_limit_known());
  EXPECT_FALSE(framing.past_limit(10));
  EXPECT_TRUE(framing.past_limit(11));

  BodyFraming chunked;
  chunked.begin(head_of(true, std::nullopt), 100);
  chunked.bound_by(40, ShedAt::public_body_bytes);
  EXPECT_EQ(chunked.most_due(), 40U);
  EXPECT_FALSE(chunked.none());
}

// "100 Continue" is owed once; a new request, or none, starts clean.
TEST(BodyFramingTest, ContinueIsOwedOnceAndResetForgetsAll) {
  BodyFraming framing;
  framing.begin(head_of(true, std::nullopt, true), 50);
  framing.bound_by(10, ShedAt::public_body_bytes);
  framing.route_limit_resolved();
  EXPECT_TRUE(framing.take_continue());
  EXPECT_FALSE(framing.take_continue());
  framing.reset();
  EXPECT_TRUE(framing.none());
  EXPECT_FALSE(framing.chunked());
  EXPECT_FALSE(framing.route_limit_known());
  EXPECT_FALSE(framing.take_continue());
  EXPECT_EQ(framing.limit_at(), ShedAt::body_bytes);

  // A chunked decoder is begun afresh with each body.
  framing.begin(head_of(true, std::nullopt), 50);
  std::string out;
  EXPECT_EQ(framing.take("0\r\n\r\n", out, 0, 64).outcome, Outcome::done);
  framing.begin(head_of(true, std::nullopt), 50);
  EXPECT_EQ(framing.take("2\r\nok\r\n", out, 0, 64).outcome, Outcome::more);
}

}  // namespace
}  // namespace vesk::web::http_transport
