#include "web/http_request_body.hpp"

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::http_transport::request_body {
namespace {

using host::runtime::MemoryOwner;
using host::runtime::PermitRefusal;
using State = RequestBody::State;

constexpr std::size_t kFirstPiece = 16 * 1024;

const MemoryOwner kOwner = host::runtime::MemoryBudget::owner_of("request-body-test", "");

// What the body's key holds of memory and of the spool.
struct Held {
  std::size_t memory = host::runtime::memory_budget().used_by_key(kOwner.key);
  std::size_t disk = host::runtime::spool().used_by_key(kOwner.key);
  bool operator==(const Held&) const = default;
};

// Fills the piece with `bytes` more, counted, as the connection does.
void fill(RequestBody& body, std::size_t bytes) {
  body.make_room(bytes, true);
  body.append(std::string(bytes, 'b'));
  ASSERT_EQ(body.count(), PermitRefusal::none);
}

// The spool write's job, done here: the piece goes to its file, and its room
// comes back emptied.
void write_piece(RequestBody& body) {
  RequestBody::PieceToDisk piece = body.send_piece();
  if (!*piece.file) {
    *piece.file = host::runtime::spool().open(std::move(*piece.file), kOwner, host::runtime::HeldFor::request_body);
  }
  piece.file->append(piece.bytes);
  piece.bytes.clear();
  (void)body.piece_written(std::move(piece.bytes), std::move(*piece.file));
}

// A body with its first piece on disk, a second filling in the room the
// first left, more in memory than a stalled body keeps.
void receiving_past_first_piece(RequestBody& body) {
  body.begin(kOwner, kFirstPiece);
  fill(body, kFirstPiece);
  write_piece(body);
  fill(body, kFirstPiece / 2);
}

// Past its first piece, half a piece more goes to disk (held `elsewhere`,
// as the spool's job holds it while it writes) and the next starts filling.
void writing_a_piece(RequestBody& body, std::vector<std::shared_ptr<const void>>& elsewhere) {
  receiving_past_first_piece(body);
  fill(body, kFirstPiece / 2);
  elsewhere.push_back(std::make_shared<RequestBody::PieceToDisk>(body.send_piece()));
}

constexpr std::size_t kDeclaredBytes = 4 * kFirstPiece;

// The room in the spool a body of `bytes` declared is admitted with at its head.
host::runtime::SpoolFile admitted_room(std::size_t bytes) {
  host::runtime::SpoolFile room;
  EXPECT_EQ(host::runtime::spool().admit_declared(room, kOwner, bytes, host::runtime::HeldFor::request_body),
            PermitRefusal::none);
  return room;
}

struct Case {
  const char* name;
  State state;
  // Brings a body just made into `state`; what it hands out of itself (a
  // piece on its way to disk, its last piece) it hands to `elsewhere`, which
  // holds it as the job or the route would.
  std::function<void(RequestBody&, std::vector<std::shared_ptr<const void>>& elsewhere)> reach;
};

// Whatever state a body is let go in, it gives back every byte of memory and
// of disk it counts, holds nothing more, and a write that comes back after
// finds it no longer writing (the connection drops it). Reading into it,
// or sending, again is refused as a state it is not in.
TEST(RequestBodyTest, LetGoInEveryStateGivesBackAllItCounts) {
  const std::vector<Case> cases = {
      {"receiving its first piece", State::receiving,
       [](RequestBody& body, auto&) {
         body.begin(kOwner, kFirstPiece);
         fill(body, kFirstPiece / 2);
       }},
      {"receiving its first piece, admitted to disk at its head", State::receiving,
       [](RequestBody& body, auto&) {
         body.begin(kOwner, kFirstPiece);
         body.admit_to_disk(admitted_room(kDeclaredBytes));
         fill(body, kFirstPiece / 2);
       }},
      {"receiving past its first piece, spare room kept", State::receiving,
       [](RequestBody& body, auto&) { receiving_past_first_piece(body); }},
      {"writing a piece", State::writing,
       [](RequestBody& body, auto& elsewhere) {
         writing_a_piece(body, elsewhere);
         fill(body, kFirstPiece / 4);
       }},
      {"waiting for a write", State::waiting_for_write,
       [](RequestBody& body, auto& elsewhere) {
         writing_a_piece(body, elsewhere);
         fill(body, kFirstPiece);
         body.wait_for_write(true);
       }},
      {"complete", State::complete,
       [](RequestBody& body, auto&) {
         receiving_past_first_piece(body);
         body.complete();
       }},
      {"handed on", State::handed_on,
       [](RequestBody& body, auto& elsewhere) {
         receiving_past_first_piece(body);
         body.complete();
         auto last = std::make_shared<std::string>(body.hand_on());
         elsewhere.push_back(last);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Held before;
    std::vector<std::shared_ptr<const void>> elsewhere;
    RequestBody body;
    c.reach(body, elsewhere);
    ASSERT_EQ(body.state(), c.state);
    EXPECT_NE(Held{}, before) << "the body counts what it holds";
    body.let_go();
    // What it handed out goes with its job or its route.
    elsewhere.clear();
    EXPECT_EQ(Held{}, before) << "given back by the let-go, not by the body's end";
    EXPECT_EQ(body.state(), State::let_go);
    EXPECT_FALSE(body.writing());
    EXPECT_FALSE(body.holds_spare());
    EXPECT_EQ(body.size(), 0U);
    EXPECT_EQ(body.held_bytes(), 0U);
    EXPECT_THROW((void)body.send_piece(), std::logic_error);
    EXPECT_THROW(body.complete(), std::logic_error);
  }
}

// The room a declared body was admitted with at its head is its file's once
// its first piece goes to disk (the pieces written within it charge
// nothing more), and goes when the body ends in memory after all.
TEST(RequestBodyTest, TheRoomADeclaredBodyWasAdmittedWithIsItsFilesOrGoesWhenItEndsInMemory) {
  const std::size_t disk_before = host::runtime::spool().used_by_key(kOwner.key);
  {
    RequestBody body;
    body.begin(kOwner, kFirstPiece);
    body.admit_to_disk(admitted_room(kDeclaredBytes));
    EXPECT_EQ(host::runtime::spool().used_by_key(kOwner.key), disk_before + kDeclaredBytes);
    fill(body, kFirstPiece);
    write_piece(body);
    EXPECT_TRUE(body.spooled());
    EXPECT_EQ(host::runtime::spool().used_by_key(kOwner.key), disk_before + kDeclaredBytes);
  }
  RequestBody body;
  body.begin(kOwner, kFirstPiece);
  body.admit_to_disk(admitted_room(kDeclaredBytes));
  fill(body, kFirstPiece / 2);
  body.complete();
  EXPECT_EQ(host::runtime::spool().used_by_key(kOwner.key), disk_before);
}

// A body is handed on only complete, and never while a piece of it is on
// its way to disk: its route would get it with a piece missing.
TEST(RequestBodyTest, APieceOnItsWayToDiskHoldsTheBodyBack) {
  RequestBody body;
  receiving_past_first_piece(body);
  fill(body, kFirstPiece / 2);
  RequestBody::PieceToDisk piece = body.send_piece();
  EXPECT_THROW(body.complete(), std::logic_error);
  EXPECT_THROW((void)body.hand_on(), std::logic_error);
  EXPECT_THROW((void)body.send_piece(), std::logic_error);
  EXPECT_EQ(body.to_disk(), kFirstPiece + kFirstPiece / 2 + kFirstPiece / 2) << "counted on disk as it is written";

  piece.file->append(piece.bytes);
  piece.bytes.clear();
  EXPECT_FALSE(body.piece_written(std::move(piece.bytes), std::move(*piece.file))) << "reading never stopped for it";
  body.complete();
  EXPECT_EQ(body.size(), 2 * kFirstPiece);
  const std::string last = body.hand_on();
  EXPECT_TRUE(last.empty()) << "every byte is on disk, none left in memory";
  EXPECT_EQ(body.state(), State::handed_on);
  body.let_go();
}


// What the body answers, and how it stands, as the connection drives it.
using Do = RequestBody::Next::Do;
using Clock = RequestBody::Clock;

const Clock::time_point kHeadAt = Clock::now();
const BodyBounds kBounds{.server_limit = 1024 * 1024,
                         .public_limit = 2 * kFirstPiece,
                         .max_head_bytes = 8 * 1024,
                         .window = std::chrono::seconds(60)};

RequestHead declared(std::uint64_t bytes) {
  RequestHead head;
  head.content_length = bytes;
  return head;
}

RequestHead chunked() {
  RequestHead head;
  head.chunked = true;
  return head;
}

// A body begun and framed by `head`, its head taken: what it answers.
RequestBody::Next opened(RequestBody& body, const RequestHead& head) {
  body.begin(kOwner, kFirstPiece);
  body.frame(head, kBounds);
  return body.open(kHeadAt);
}

// A declared body of `length` opened, its limit resolved after the route's
// look and admitted: ready for its bytes.
void admit_declared(RequestBody& body, std::size_t length) {
  ASSERT_EQ(opened(body, declared(length)).what, Do::read_more);
  ASSERT_EQ(body.resolve_limit(false, std::nullopt).what, Do::read_more);
  ASSERT_EQ(body.admit().what, Do::read_more);
}

int status_of(const RequestBody::Next& next) { return next.refusal ? next.refusal->status : 0; }

// The spool lane's job for a piece the body handed out, done here.
void write_out(RequestBody& body, RequestBody::PieceToDisk piece) {
  if (!*piece.file) {
    *piece.file = host::runtime::spool().open(std::move(*piece.file), kOwner, host::runtime::HeldFor::request_body);
  }
  piece.file->append(piece.bytes);
  piece.bytes.clear();
  (void)body.piece_written(std::move(piece.bytes), std::move(*piece.file));
}

// Bytes taken answer what comes next: the body is read on until complete,
// its full piece handed out for the disk only once its route's look at the
// head is in, and malformed or oversized framing refused with its answer.
// Its pace moves with data alone.
TEST(RequestBodyTest, TakingBytesAnswersWhatTheConnectionDoesNext) {
  struct TakeCase {
    const char* name;
    RequestHead head;
    bool route_looked;
    std::string in;
    Do what;
    State state;
    int status;
    bool paced;
  };
  const std::string piece(kFirstPiece, 'p');
  const std::vector<TakeCase> cases = {
      {"a declared body all here", declared(5), false, "hello", Do::complete, State::complete, 0, true},
      {"a declared body partly here", declared(10), true, "hello", Do::read_more, State::receiving, 0, true},
      {"a full piece once the route's look is in", declared(4 * kFirstPiece), true, piece, Do::write_piece,
       State::writing, 0, true},
      {"a full piece before the look stays in memory", declared(4 * kFirstPiece), false, piece, Do::read_more,
       State::receiving, 0, true},
      {"whole, but past what an open route takes, before the look", declared(2 * kFirstPiece + 1), false,
       std::string(2 * kFirstPiece + 1, 'p'), Do::read_more, State::receiving, 0, true},
      {"a chunked body to its last chunk", chunked(), false, "5\r\nhello\r\n0\r\n\r\n", Do::complete,
       State::complete, 0, true},
      {"a chunk's size line alone", chunked(), false, "5\r\n", Do::read_more, State::receiving, 0, false},
      {"an extension, its last chunk and trailers, no data", chunked(), false,
       "0;name=value\r\nTrailer: x\r\n\r\n", Do::complete, State::complete, 0, false},
      {"malformed chunked framing", chunked(), false, "zz\r\n", Do::refuse, State::receiving, 400, false},
      {"a chunk past the body's limit", chunked(), false, "100001\r\n", Do::refuse, State::receiving, 413, false},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Held before;
    {
      RequestBody body;
      ASSERT_EQ(opened(body, c.head).what, Do::read_more);
      if (c.route_looked) {
        ASSERT_EQ(body.resolve_limit(false, std::nullopt).what, Do::read_more);
        ASSERT_EQ(body.admit().what, Do::read_more);
      }
      RequestBody::Took took = body.take(c.in, kHeadAt + std::chrono::seconds(1));
      EXPECT_EQ(took.next.what, c.what);
      EXPECT_EQ(status_of(took.next), c.status);
      EXPECT_EQ(took.next.piece.has_value(), c.what == Do::write_piece);
      EXPECT_EQ(body.state(), c.state);
      EXPECT_EQ(took.paced.has_value(), c.paced);
      if (took.paced) {
        EXPECT_GT(took.paced->due, kHeadAt) << "the body's time runs from its head";
      }
      if (took.next.piece) {
        EXPECT_EQ(took.next.piece->bytes, piece);
        EXPECT_EQ(body.to_disk(), kFirstPiece) << "counted on disk as it is written";
      }
    }
    EXPECT_EQ(Held{}, before);
  }
}

// A piece in flight holds reading back once the next fills, and a body
// complete meanwhile waits for it: the route gets it whole. The write's
// return lets taking go on, and the body ends complete with every byte.
TEST(RequestBodyTest, ReadingWaitsForAPieceInFlightAndGoesOnOnceItIsWritten) {
  RequestBody body;
  admit_declared(body, 3 * kFirstPiece);
  if (::testing::Test::HasFatalFailure()) return;
  RequestBody::Took first = body.take(std::string(kFirstPiece, 'a'), kHeadAt);
  ASSERT_EQ(first.next.what, Do::write_piece);
  RequestBody::Took rest = body.take(std::string(2 * kFirstPiece, 'b'), kHeadAt);
  EXPECT_EQ(rest.next.what, Do::wait_for_write) << "complete, but a piece is still on its way to disk";
  EXPECT_EQ(body.state(), State::waiting_for_write);
  EXPECT_THROW((void)body.take("", kHeadAt), std::logic_error) << "nothing is taken while the write is awaited";

  write_out(body, std::move(*first.next.piece));
  EXPECT_EQ(body.state(), State::receiving);
  const RequestBody::Took after = body.take("", kHeadAt);
  EXPECT_EQ(after.next.what, Do::complete);
  EXPECT_EQ(body.size(), 3 * kFirstPiece);
  std::string whole = body.hand_on();
  ParseRoom parse_room;
  ASSERT_EQ(body.read_back(whole, parse_room), PermitRefusal::none);
  EXPECT_EQ(whole, std::string(kFirstPiece, 'a') + std::string(2 * kFirstPiece, 'b'));
  body.let_go();
}

// The head alone decides some bodies: none declared is complete at once,
// one past the server's limit is refused; once the route's look is in, the
// tightest limit the caller is held to refuses what is past it.
TEST(RequestBodyTest, ItsOneLimitIsResolvedAtTheHeadAndAfterTheRoutesLook) {
  struct LimitCase {
    const char* name;
    RequestHead head;
    bool open;
    std::optional<std::size_t> route_most;
    Do what;
    int status;
    const char* detail;
  };
  const std::vector<LimitCase> cases = {
      {"within every limit", declared(100), true, 100, Do::read_more, 0, ""},
      {"past what an open route takes", declared(kBounds.public_limit + 1), true, std::nullopt, Do::refuse, 413,
       "takes at most 32768 bytes"},
      {"past its route's own limit", declared(101), false, 100, Do::refuse, 413, "takes at most 100 bytes"},
      {"a chunked body, whose length is not known yet", chunked(), true, 100, Do::read_more, 0, ""},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBody body;
    ASSERT_EQ(opened(body, c.head).what, Do::read_more);
    const RequestBody::Next next = body.resolve_limit(c.open, c.route_most);
    EXPECT_EQ(next.what, c.what);
    EXPECT_EQ(status_of(next), c.status);
    if (next.refusal) {
      EXPECT_NE(next.refusal->body.find(c.detail), std::string::npos) << next.refusal->body;
    }
  }
  {
    SCOPED_TRACE("no body");
    RequestBody body;
    EXPECT_EQ(opened(body, RequestHead{}).what, Do::complete);
    EXPECT_EQ(body.state(), State::complete);
  }
  {
    SCOPED_TRACE("past the server's limit at its head");
    RequestBody body;
    const RequestBody::Next next = opened(body, declared(kBounds.server_limit + 1));
    EXPECT_EQ(next.what, Do::refuse);
    EXPECT_EQ(status_of(next), 413);
  }
}

// A peer that stops sending leaves a body past its first piece with no
// more in memory than a stalled body keeps: more than that is handed out
// for the disk at once.
TEST(RequestBodyTest, AStalledBodyPastItsFirstPieceSendsWhatItHoldsToDisk) {
  struct SettleCase {
    const char* name;
    std::size_t after_first_piece;
    Do what;
  };
  const std::vector<SettleCase> cases = {
      {"more than a stalled body keeps", kStalledBodyBytes + 1, Do::write_piece},
      {"no more than a stalled body keeps", kStalledBodyBytes, Do::read_more},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBody body;
    admit_declared(body, 4 * kFirstPiece);
    if (::testing::Test::HasFatalFailure()) return;
    RequestBody::Took first = body.take(std::string(kFirstPiece, 'a'), kHeadAt);
    ASSERT_EQ(first.next.what, Do::write_piece);
    write_out(body, std::move(*first.next.piece));
    ASSERT_EQ(body.take(std::string(c.after_first_piece, 'b'), kHeadAt).next.what, Do::read_more);
    const RequestBody::Next next = body.settle();
    EXPECT_EQ(next.what, c.what);
    EXPECT_FALSE(body.holds_spare()) << "a stalled body keeps no room for a next piece";
    if (next.piece) {
      EXPECT_EQ(next.piece->bytes.size(), c.after_first_piece);
    }
    if (c.what == Do::read_more) {
      EXPECT_EQ(body.in_memory(), c.after_first_piece);
    }
    body.let_go();
  }
}

// Within its first piece too, a body whose peer stops sends what it holds
// past what a stalled body keeps to disk, once its route's look is in. One
// memory let in whole (no more declared than its first piece) may stay in
// memory where it finds no file: kept, the piece comes back in front of
// what came meanwhile, counted as it stands, and the body settles in memory
// from then on; written, the body ends whole from disk and memory. One
// admitted to disk at its head takes its file as it would once its piece
// filled.
TEST(RequestBodyTest, AStalledBodyWithinItsFirstPieceSendsWhatItHoldsToDiskOrKeepsIt) {
  constexpr std::size_t kDeclared = kFirstPiece - 100;
  struct SettleCase {
    const char* name;
    std::size_t declared;
    std::size_t sent;
    bool route_looked;
    Do what;
    bool may_stay;
    bool file_to_be_had;  // for the piece handed out
  };
  const std::vector<SettleCase> cases = {
      {"more than a stalled body keeps, written", kDeclared, kStalledBodyBytes + 1, true, Do::write_piece, true, true},
      {"more than a stalled body keeps, with no file to be had", kDeclared, kFirstPiece / 2, true, Do::write_piece,
       true, false},
      {"no more than a stalled body keeps", kDeclared, kStalledBodyBytes, true, Do::read_more, false, true},
      {"before the route's look", kDeclared, kFirstPiece / 2, false, Do::read_more, false, true},
      {"admitted to disk at its head", kDeclaredBytes, kFirstPiece / 2, true, Do::write_piece, false, true},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Held before;
    RequestBody body;
    ASSERT_EQ(opened(body, declared(c.declared)).what, Do::read_more);
    if (c.route_looked) {
      ASSERT_EQ(body.resolve_limit(false, std::nullopt).what, Do::read_more);
      ASSERT_EQ(body.admit().what, Do::read_more);
    }
    ASSERT_EQ(body.take(std::string(c.sent, 'a'), kHeadAt).next.what, Do::read_more);
    RequestBody::Next next = body.settle();
    ASSERT_EQ(next.what, c.what);
    if (!next.piece) {
      EXPECT_EQ(body.in_memory(), c.sent);
      body.let_go();
      continue;
    }
    EXPECT_EQ(next.piece->may_stay, c.may_stay);
    EXPECT_EQ(next.piece->bytes.size(), c.sent);
    // More comes while the piece is away.
    ASSERT_EQ(body.take(std::string(10, 'b'), kHeadAt).next.what, Do::read_more);
    if (c.file_to_be_had) {
      write_out(body, std::move(*next.piece));
      EXPECT_EQ(body.to_disk(), c.sent);
    } else {
      EXPECT_FALSE(*next.piece->file) << "nothing was admitted to disk for it";
      (void)body.piece_kept(std::move(next.piece->bytes));
      EXPECT_EQ(body.state(), State::receiving);
      EXPECT_EQ(body.in_memory(), c.sent + 10) << "the piece back in front of what came meanwhile";
      EXPECT_FALSE(body.spooled());
      EXPECT_GE(Held{}.memory, before.memory + c.sent + 10) << "counted as it stands";
      EXPECT_EQ(body.settle().what, Do::read_more) << "no file asked for again";
    }
    if (c.declared == kDeclared) {
      ASSERT_EQ(body.take(std::string(kDeclared - c.sent - 10, 'c'), kHeadAt).next.what, Do::complete);
      EXPECT_EQ(body.spooled(), c.file_to_be_had);
      std::string whole = body.hand_on();
      ParseRoom parse_room;
      if (body.spooled()) {
        ASSERT_EQ(body.read_back(whole, parse_room), PermitRefusal::none);
      }
      EXPECT_EQ(whole, std::string(c.sent, 'a') + std::string(10, 'b') + std::string(kDeclared - c.sent - 10, 'c'));
      parse_room.release();
    }
    body.let_go();
    EXPECT_EQ(Held{}, before);
  }
}

// A decoding's outcome comes back to the body: the plain bytes make it
// complete; a refusal names why, a body that expanded past what its coded
// size may take apart from one past its own limit.
TEST(RequestBodyTest, ADecodingsOutcomeCompletesTheBodyOrRefusesIt) {
  struct DecodedCase {
    const char* name;
    InflateResult result;
    std::size_t growth_limit;
    Do what;
    int status;
    const char* detail;
  };
  const std::vector<DecodedCase> cases = {
      {"decoded", InflateResult::ok, kBounds.server_limit, Do::complete, 0, ""},
      {"past what its coded size may expand to", InflateResult::too_large, 1000, Do::refuse, 413, "expands more"},
      {"past its own limit", InflateResult::too_large, kBounds.server_limit, Do::refuse, 413, "too large"},
      {"malformed", InflateResult::bad, kBounds.server_limit, Do::refuse, 400, "Malformed"},
      {"no room in the budget", InflateResult::refused, kBounds.server_limit, Do::refuse, 503, ""},
  };
  for (const DecodedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBody body;
    ASSERT_EQ(opened(body, declared(5)).what, Do::read_more);
    ASSERT_EQ(body.take("coded", kHeadAt).next.what, Do::complete);
    RequestBody::Coded parts = body.to_decoder();
    EXPECT_EQ(body.state(), State::decoding);
    std::string plain = c.result == InflateResult::ok ? "plain text" : "";
    parts.decoded(c.result == InflateResult::ok, plain);
    const RequestBody::Next next = body.decoded(c.result, PermitRefusal::total, c.growth_limit,
                                                std::move(plain), std::move(parts.held()));
    EXPECT_EQ(next.what, c.what);
    EXPECT_EQ(status_of(next), c.status);
    if (next.refusal) {
      EXPECT_NE(next.refusal->body.find(c.detail), std::string::npos) << next.refusal->body;
    }
    EXPECT_EQ(body.state(), c.what == Do::complete ? State::complete : State::decoding);
    if (c.what == Do::complete) {
      EXPECT_EQ(body.hand_on(), "plain text");
    }
    body.let_go();
  }
}

// A decoding job's parts hold the coded body whole (what went to disk read
// back in front of the last piece), count what it expands to, and give
// back the coded bytes as it ends; a failed one gives back everything.
TEST(RequestBodyTest, ADecodingJobsPartsGiveBackTheCodedBytesHoweverItEnds) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "decoded" : "failed");
    const Held before;
    RequestBody body;
    admit_declared(body, kFirstPiece + 10);
    if (::testing::Test::HasFatalFailure()) return;
    RequestBody::Took first = body.take(std::string(kFirstPiece, 'a'), kHeadAt);
    ASSERT_EQ(first.next.what, Do::write_piece);
    write_out(body, std::move(*first.next.piece));
    ASSERT_EQ(body.take(std::string(10, 'b'), kHeadAt).next.what, Do::complete);
    RequestBody::Coded parts = body.to_decoder();
    ParseRoom parse_room;
    ASSERT_EQ(parts.gather(parse_room), PermitRefusal::none);
    EXPECT_EQ(parts.bytes(), std::string(kFirstPiece, 'a') + std::string(10, 'b'));
    EXPECT_EQ(Held{}.disk, before.disk) << "the spool's bytes go as they are read back";
    std::string plain(3 * kFirstPiece, 'x');
    ASSERT_EQ(parts.grow(plain.size()), PermitRefusal::none);
    parts.decoded(ok, plain);
    EXPECT_EQ(parts.held().bytes(), ok ? plain.size() : 0U) << "only what the plain bytes take stays counted";
    parts.held().release();
    body.let_go();
    parse_room.release();
    EXPECT_EQ(Held{}, before);
  }
}

// Each of the piece's own transitions refuses a state it is not due from,
// and leaves the body as it was.
TEST(RequestBodyTest, ItsTransitionsRefuseStatesTheyAreNotDueFrom) {
  struct MisuseCase {
    const char* name;
    std::function<void(RequestBody&)> reach;
    std::function<void(RequestBody&)> act;
  };
  const auto receiving = [](RequestBody& body) { ASSERT_EQ(opened(body, declared(100)).what, Do::read_more); };
  const auto complete = [](RequestBody& body) {
    ASSERT_EQ(opened(body, declared(5)).what, Do::read_more);
    ASSERT_EQ(body.take("hello", kHeadAt).next.what, Do::complete);
  };
  const auto handed_on = [&](RequestBody& body) {
    complete(body);
    (void)body.hand_on();
  };
  const auto let_go = [](RequestBody&) {};
  const std::vector<MisuseCase> cases = {
      {"begun while receiving", receiving, [](RequestBody& body) { body.begin(kOwner, kFirstPiece); }},
      {"begun once complete", complete, [](RequestBody& body) { body.begin(kOwner, kFirstPiece); }},
      {"appended to once let go", let_go, [](RequestBody& body) { body.append("x"); }},
      {"appended to once complete", complete, [](RequestBody& body) { body.append("x"); }},
      {"room made once handed on", handed_on, [](RequestBody& body) { body.make_room(10, true); }},
      {"counted once let go", let_go, [](RequestBody& body) { (void)body.count(); }},
      {"counted once complete", complete, [](RequestBody& body) { (void)body.count(); }},
      {"taking once complete", complete, [](RequestBody& body) { (void)body.take("x", kHeadAt); }},
      {"framed once let go", let_go, [](RequestBody& body) { body.frame(declared(1), kBounds); }},
      {"its limit resolved once handed on", handed_on,
       [](RequestBody& body) { (void)body.resolve_limit(false, std::nullopt); }},
      {"a piece kept back while receiving", receiving,
       [](RequestBody& body) { (void)body.piece_kept("x"); }},
  };
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBody body;
    c.reach(body);
    const State state = body.state();
    const std::uint64_t size = body.size();
    EXPECT_THROW(c.act(body), std::logic_error);
    EXPECT_EQ(body.state(), state);
    EXPECT_EQ(body.size(), size);
  }
}

}  // namespace
}  // namespace vesk::web::http_transport::request_body
