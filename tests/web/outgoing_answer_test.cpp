#include "web/http_outgoing_answer.hpp"

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::http_transport::outgoing_answer {
namespace {

using host::runtime::MemoryOwner;
using State = OutgoingAnswer::State;
using Do = OutgoingAnswer::Step::Do;

const MemoryOwner kOwner = host::runtime::MemoryBudget::owner_of("outgoing-answer-test", "");

// Large enough to go to disk, and to take more than one window there.
constexpr std::size_t kLargeBody = kSpooledWindowBytes + 3 * kAnswerPieceBytes;

// What the answer's key holds of memory and of the spool.
struct Held {
  std::size_t memory = host::runtime::memory_budget().used_by_key(kOwner.key);
  std::size_t disk = host::runtime::spool().used_by_key(kOwner.key);
  bool operator==(const Held&) const = default;
};

// An answer made of a body of `bytes` made for it.
void make(OutgoingAnswer& answer, std::size_t bytes) {
  answer.begin(AnswerShape{}, kOwner);
  Response response = plain_response(std::string(bytes, 'a'));
  answer.make(response, Request{});
}

// The kernel takes the head and `body_bytes` of the body from the route's
// carrier, and not the rest, which goes to disk.
void partly_sent_then_spooled(OutgoingAnswer& answer, std::size_t body_bytes) {
  make(answer, kLargeBody);
  const OutgoingAnswer::Step step = answer.next();
  ASSERT_EQ(step.what, Do::send_memory);
  answer.took(step.first.size() + body_bytes);
  ASSERT_TRUE(answer.spool_unsent(kOwner, [] { return host::runtime::DescriptorSlot(); }));
}

// A stream's answer, its head due; the turn its route would wait on.
std::shared_ptr<OutgoingAnswer::StreamTurn> stream(OutgoingAnswer& answer) {
  answer.begin(AnswerShape{}, kOwner);
  Response response = streaming_response([](const ChunkWriter&) {}, "text/event-stream");
  auto turn = std::make_shared<OutgoingAnswer::StreamTurn>();
  answer.make_stream(response, Request{}, turn);
  return turn;
}

// Sends what the answer gives until it is sent, as the connection's loop
// does: memory, file windows found in memory, and windows loaded first; a
// stream until it waits for its next piece.
// What it sent, all told; how many windows it loaded.
struct Drained {
  std::string memory;
  std::uint64_t file_bytes = 0;
  int loads = 0;
};
Drained drain(OutgoingAnswer& answer) {
  Drained out;
  for (OutgoingAnswer::Step step = answer.next(); step.what != Do::done && step.what != Do::wait_for_piece;
       step = answer.next()) {
    switch (step.what) {
      case Do::send_memory:
        out.memory.append(step.first).append(step.second);
        answer.took(step.first.size() + step.second.size());
        break;
      case Do::send_file:
        EXPECT_GT(step.bytes, 0U);
        EXPECT_LE(step.bytes, kSpooledWindowBytes);
        out.file_bytes += step.bytes;
        answer.took(step.bytes);
        break;
      case Do::load_window: {
        OutgoingAnswer::Window window = answer.lend_window();
        window.file->load(window.from, window.bytes);
        answer.window_loaded(std::move(*window.file));
        ++out.loads;
        break;
      }
      case Do::wait_for_piece:
      case Do::done:
        break;
    }
  }
  return out;
}

// An answer in memory is sent from there and ends sent; one whose body went
// to disk sends the rest of its head, then its file window by window, a
// window lent to a load coming back to be sent; the file goes once sent.
TEST(OutgoingAnswerTest, EverySendPathEndsSentWithTheWholeAnswer) {
  {
    SCOPED_TRACE("in memory -> sent");
    OutgoingAnswer answer;
    make(answer, 100);
    EXPECT_EQ(answer.state(), State::in_memory);
    EXPECT_GT(answer.held_bytes(), 0U) << "counted once made";
    const Drained sent = drain(answer);
    EXPECT_EQ(answer.state(), State::sent);
    EXPECT_TRUE(sent.memory.ends_with("\r\n\r\n" + std::string(100, 'a')));
    EXPECT_EQ(sent.file_bytes, 0U);
    EXPECT_GT(answer.held_bytes(), 0U) << "its memory counts until let go";
  }
  {
    SCOPED_TRACE("on disk -> window loading -> on disk -> sent");
    const Held before;
    OutgoingAnswer answer;
    partly_sent_then_spooled(answer, 1000);
    EXPECT_EQ(answer.state(), State::on_disk);
    EXPECT_GT(Held{}.disk, before.disk);
    // Whatever the page cache holds, the first window is lent to a load.
    OutgoingAnswer::Window window = answer.lend_window();
    EXPECT_EQ(answer.state(), State::loading);
    EXPECT_EQ(window.from, 0U);
    EXPECT_EQ(window.bytes, kSpooledWindowBytes);
    window.file->load(window.from, window.bytes);
    answer.window_loaded(std::move(*window.file));
    EXPECT_EQ(answer.state(), State::on_disk);
    const OutgoingAnswer::Step loaded = answer.next();
    EXPECT_EQ(loaded.what, Do::send_file) << "a loaded window is sent without asking again";
    EXPECT_EQ(loaded.bytes, kSpooledWindowBytes);
    const Drained sent = drain(answer);
    EXPECT_EQ(answer.state(), State::sent);
    EXPECT_TRUE(sent.memory.empty()) << "the head was sent before the body went to disk";
    EXPECT_EQ(sent.file_bytes, kLargeBody - 1000);
    EXPECT_EQ(Held{}.disk, before.disk) << "the file goes once sent";
  }
  {
    SCOPED_TRACE("streaming, piece by piece -> sent");
    OutgoingAnswer answer;
    const auto turn = stream(answer);
    EXPECT_EQ(answer.state(), State::streaming);
    const std::string head = drain(answer).memory;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
    EXPECT_TRUE(turn->wait()) << "the head taken is told to the route";
    EXPECT_EQ(answer.next().what, Do::wait_for_piece);
    const std::size_t head_held = answer.held_bytes();

    const std::string piece(300, 'p');
    answer.hand_piece(OutgoingAnswer::frame_piece(piece));
    EXPECT_GE(answer.held_bytes(), head_held + piece.size()) << "a piece is counted until taken";
    // The kernel takes a piece in parts: only the whole of it is its turn.
    const OutgoingAnswer::Step first = answer.next();
    ASSERT_EQ(first.what, Do::send_memory);
    EXPECT_EQ(std::string(first.first) + std::string(first.second), "12c\r\n" + piece + "\r\n");
    answer.took(7);
    const OutgoingAnswer::Step rest = answer.next();
    ASSERT_EQ(rest.what, Do::send_memory);
    EXPECT_EQ(rest.second, std::string_view(first.second).substr(7));
    EXPECT_THROW(answer.hand_piece(OutgoingAnswer::frame_piece("next")), std::logic_error) << "one piece at a time";
    answer.took(rest.second.size());
    EXPECT_TRUE(turn->wait());
    EXPECT_EQ(answer.held_bytes(), head_held) << "a piece taken is given back at once";
    EXPECT_EQ(answer.state(), State::streaming);

    answer.end_stream();
    EXPECT_EQ(drain(answer).memory, "0\r\n\r\n");
    EXPECT_EQ(answer.state(), State::sent);
    EXPECT_EQ(answer.next().what, Do::done);
    EXPECT_TRUE(turn->wait()) << "the end taken is told too";
  }
}

// Only a body made for its answer, with more than a small piece unsent,
// moves to disk: a shared body is held once for every answer of it, and a
// small rest is not worth a file. What moved gives its memory back at once.
TEST(OutgoingAnswerTest, OnlyALargeUnsentBodyOfItsOwnGoesToDisk) {
  struct SpoolCase {
    const char* name;
    bool shared;
    std::size_t body;
    std::size_t body_sent;
    bool spooled;
  };
  const std::vector<SpoolCase> cases = {
      {"its own, more than a piece unsent", false, 4 * kAnswerPieceBytes, 1000, true},
      {"its own, a piece or less unsent", false, 4 * kAnswerPieceBytes, 3 * kAnswerPieceBytes, false},
      {"shared with other answers", true, 4 * kAnswerPieceBytes, 0, false},
  };
  for (const SpoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Held before;
    OutgoingAnswer answer;
    answer.begin(AnswerShape{}, kOwner);
    Response response = plain_response("");
    if (c.shared) {
      response.shared_body = std::make_shared<const std::string>(c.body, 's');
    } else {
      response.body.assign(c.body, 'o');
    }
    answer.make(response, Request{});
    const std::size_t made = answer.held_bytes();
    const OutgoingAnswer::Step step = answer.next();
    answer.took(step.first.size() + c.body_sent);
    EXPECT_EQ(answer.spool_unsent(kOwner, [] { return host::runtime::DescriptorSlot(); }), c.spooled);
    EXPECT_EQ(answer.state(), c.spooled ? State::on_disk : State::in_memory);
    if (c.spooled) {
      EXPECT_LT(answer.held_bytes(), made - c.body / 2) << "the body's memory is given back";
      EXPECT_GE(Held{}.disk - before.disk, c.body - c.body_sent);
    } else {
      EXPECT_EQ(answer.held_bytes(), made);
      EXPECT_EQ(Held{}.disk, before.disk);
    }
    const Drained sent = drain(answer);
    EXPECT_EQ(sent.memory.size() + sent.file_bytes, c.body - c.body_sent);
    EXPECT_EQ(answer.state(), State::sent);
  }
}

struct LetGoCase {
  const char* name;
  State state;
  // Brings an answer just made into `state`; a window it lends to a load
  // goes to `elsewhere`, which holds it as the load's job would.
  std::function<void(OutgoingAnswer&, std::vector<std::shared_ptr<const void>>& elsewhere)> reach;
};

// Whatever state an answer is let go in, it gives back every byte of memory
// and of disk it counts (a window lent to a load goes with the load) and
// holds nothing more; sending on, or a load coming back, is then refused.
TEST(OutgoingAnswerTest, LetGoInEveryStateGivesBackAllItCounts) {
  const std::vector<LetGoCase> cases = {
      {"in memory", State::in_memory, [](OutgoingAnswer& answer, auto&) { make(answer, 100); }},
      {"in memory, partly sent", State::in_memory,
       [](OutgoingAnswer& answer, auto&) {
         make(answer, 4 * kAnswerPieceBytes);
         answer.took(10);
       }},
      {"on disk", State::on_disk, [](OutgoingAnswer& answer, auto&) { partly_sent_then_spooled(answer, 10); }},
      {"loading a window", State::loading,
       [](OutgoingAnswer& answer, auto& elsewhere) {
         partly_sent_then_spooled(answer, 10);
         elsewhere.push_back(answer.lend_window().file);
       }},
      {"sent", State::sent,
       [](OutgoingAnswer& answer, auto&) {
         make(answer, 100);
         (void)drain(answer);
       }},
      {"streaming, its head unsent", State::streaming,
       [](OutgoingAnswer& answer, auto& elsewhere) { elsewhere.push_back(stream(answer)); }},
      {"streaming, a piece handed in and partly sent", State::streaming,
       [](OutgoingAnswer& answer, auto& elsewhere) {
         elsewhere.push_back(stream(answer));
         (void)drain(answer);
         answer.hand_piece(OutgoingAnswer::frame_piece(std::string(4 * kAnswerPieceBytes, 'p')));
         answer.took(10);
       }},
      {"streaming, waiting for its next piece", State::streaming,
       [](OutgoingAnswer& answer, auto& elsewhere) {
         elsewhere.push_back(stream(answer));
         (void)drain(answer);
       }},
  };
  for (const LetGoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Held before;
    std::vector<std::shared_ptr<const void>> elsewhere;
    OutgoingAnswer answer;
    c.reach(answer, elsewhere);
    ASSERT_EQ(answer.state(), c.state);
    EXPECT_NE(Held{}, before) << "the answer counts what it holds";
    // A stream's route waiting for its piece learns it will never be taken.
    std::shared_ptr<OutgoingAnswer::StreamTurn> turn;
    if (c.state == State::streaming) {
      turn = std::static_pointer_cast<OutgoingAnswer::StreamTurn>(std::const_pointer_cast<void>(elsewhere.front()));
    }
    answer.let_go();
    if (turn) {
      EXPECT_FALSE(turn->wait());
    }
    elsewhere.clear();
    EXPECT_EQ(Held{}, before) << "given back by the let-go, not by the answer's end";
    EXPECT_EQ(answer.state(), State::none);
    EXPECT_EQ(answer.held_bytes(), 0U);
    EXPECT_THROW(answer.took(1), std::logic_error);
    EXPECT_THROW(answer.window_loaded(host::runtime::SpoolFile()), std::logic_error);
  }
}

// Each step is refused from a state it is not due in, leaving the answer as
// it was.
TEST(OutgoingAnswerTest, WrongTransitionsAreRefused) {
  const auto refused = [](const char* name, State state, const std::function<void(OutgoingAnswer&)>& reach,
                          const std::function<void(OutgoingAnswer&)>& step) {
    SCOPED_TRACE(name);
    OutgoingAnswer answer;
    reach(answer);
    ASSERT_EQ(answer.state(), state);
    EXPECT_THROW(step(answer), std::logic_error);
    EXPECT_EQ(answer.state(), state);
  };
  const auto in_memory = [](OutgoingAnswer& answer) { make(answer, 4 * kAnswerPieceBytes); };
  const auto on_disk = [](OutgoingAnswer& answer) { partly_sent_then_spooled(answer, 10); };
  const auto loading = [](OutgoingAnswer& answer) {
    partly_sent_then_spooled(answer, 10);
    // The load's job keeps nothing here: its file goes at once.
    (void)answer.lend_window();
  };
  const auto no_slot = [] { return host::runtime::DescriptorSlot(); };
  Response again = plain_response("again");
  refused("nothing to send before an answer is made", State::none, [](OutgoingAnswer&) {},
          [](OutgoingAnswer& answer) { (void)answer.next(); });
  refused("a second answer over one in memory", State::in_memory, in_memory,
          [&](OutgoingAnswer& answer) { answer.make(again, Request{}); });
  refused("more sent than it holds", State::in_memory, in_memory,
          [](OutgoingAnswer& answer) { answer.took(8 * kAnswerPieceBytes); });
  refused("a window lent while in memory", State::in_memory, in_memory,
          [](OutgoingAnswer& answer) { (void)answer.lend_window(); });
  refused("spooled twice", State::on_disk, on_disk,
          [&](OutgoingAnswer& answer) { (void)answer.spool_unsent(kOwner, no_slot); });
  refused("a load coming back to an answer not loading", State::on_disk, on_disk,
          [](OutgoingAnswer& answer) { answer.window_loaded(host::runtime::SpoolFile()); });
  refused("sending while its file is the load's", State::loading, loading,
          [](OutgoingAnswer& answer) { (void)answer.next(); });
  refused("sent bytes told while its file is the load's", State::loading, loading,
          [](OutgoingAnswer& answer) { answer.took(1); });
  const auto head_due = [](OutgoingAnswer& answer) { (void)stream(answer); };
  const auto waiting = [](OutgoingAnswer& answer) {
    (void)stream(answer);
    (void)drain(answer);
  };
  refused("a piece handed to an answer not streamed", State::in_memory, in_memory,
          [](OutgoingAnswer& answer) { answer.hand_piece(OutgoingAnswer::frame_piece("piece")); });
  refused("a stream made over an answer in memory", State::in_memory, in_memory, [](OutgoingAnswer& answer) {
    Response streamed = streaming_response([](const ChunkWriter&) {}, "text/plain");
    answer.make_stream(streamed, Request{}, std::make_shared<OutgoingAnswer::StreamTurn>());
  });
  refused("a piece handed in before the head is taken", State::streaming, head_due,
          [](OutgoingAnswer& answer) { answer.hand_piece(OutgoingAnswer::frame_piece("piece")); });
  refused("the end handed in before the head is taken", State::streaming, head_due,
          [](OutgoingAnswer& answer) { answer.end_stream(); });
  refused("an empty piece, which would end the stream", State::streaming, waiting,
          [](OutgoingAnswer& answer) { answer.hand_piece(OutgoingAnswer::frame_piece("")); });
  refused("a piece after the stream's end", State::streaming, waiting, [](OutgoingAnswer& answer) {
    answer.end_stream();
    answer.hand_piece(OutgoingAnswer::frame_piece("late"));
  });
  refused("a stream spooled", State::streaming, waiting,
          [&](OutgoingAnswer& answer) { (void)answer.spool_unsent(kOwner, no_slot); });
  refused("a window lent by a stream", State::streaming, waiting,
          [](OutgoingAnswer& answer) { (void)answer.lend_window(); });
  refused("more taken than a stream handed in", State::streaming, waiting,
          [](OutgoingAnswer& answer) { answer.took(1); });
}

// What the kernel took is told back as the bytes of the answer's body it
// held, however the sends cut it: never its head, nor a stream's size lines
// and line ends, and every byte sent from its file.
TEST(OutgoingAnswerTest, WhatIsTakenCountsTheBodysBytesAloneNeverItsFraming) {
  OutgoingAnswer in_memory;
  make(in_memory, 100);
  const std::size_t head = in_memory.next().first.size();
  EXPECT_EQ(in_memory.took(head - 2), 0U);
  EXPECT_EQ(in_memory.took(5), 3U);
  EXPECT_EQ(in_memory.took(97), 97U);
  EXPECT_TRUE(in_memory.all_sent());

  OutgoingAnswer spooled;
  partly_sent_then_spooled(spooled, 10);
  std::uint64_t from_file = 0;
  for (OutgoingAnswer::Step step = spooled.next(); step.what != Do::done; step = spooled.next()) {
    if (step.what == Do::load_window) {
      OutgoingAnswer::Window window = spooled.lend_window();
      window.file->load(window.from, window.bytes);
      spooled.window_loaded(std::move(*window.file));
      continue;
    }
    from_file += spooled.took(step.bytes);
  }
  EXPECT_EQ(from_file, kLargeBody - 10);

  OutgoingAnswer streamed;
  (void)stream(streamed);
  EXPECT_EQ(streamed.took(streamed.next().first.size()), 0U);
  streamed.hand_piece(OutgoingAnswer::frame_piece("hello"));  // "5\r\nhello\r\n"
  EXPECT_EQ(streamed.took(2), 0U);
  EXPECT_EQ(streamed.took(4), 3U);
  EXPECT_EQ(streamed.took(4), 2U);
  streamed.end_stream();
  EXPECT_EQ(streamed.took(5), 0U);
  EXPECT_TRUE(streamed.all_sent());
}

}  // namespace
}  // namespace vesk::web::http_transport::outgoing_answer
