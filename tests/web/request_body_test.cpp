#include "web/http_request_body.hpp"

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::web::http_transport {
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

}  // namespace
}  // namespace vesk::web::http_transport
