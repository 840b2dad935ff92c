#pragma once
// The answer a connection is writing. Private to the HTTP transport's
// connection files.

#include "host/runtime/fiber.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/spool.hpp"
#include "host/runtime/thread_safety.hpp"
#include "web/http_answer_writer.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::web::http_transport {

// The room of an answer's head kept for the next answer: a usual head's.
constexpr std::size_t kKeptAnswerHeadBytes = 1024;
// Of an answer the kernel does not take at once, an unsent body of at most
// this much waits in memory; a larger one waits for its peer in a spool file.
constexpr std::size_t kAnswerPieceBytes = 64 * 1024;
// A spooled answer is asked after in the page cache this much at a time
// before it is sent from the socket share, and read into it on the spool's
// lane this much at a time when it is not there: large enough that asking
// costs little beside sending, small enough that a connection's read holds
// little of the cache and the lane.
constexpr std::size_t kSpooledWindowBytes = 2 * 1024 * 1024;

// A request's answer: its head in room kept for the next one, its body
// without copying it beside the head (made for it, or shared with other
// answers), and what it holds of the memory budget; of a body the kernel did
// not take at once, all but a small piece waits for its peer in a spool file,
// sent after what is in memory. The connection does the sending; this says
// what to send next (next()), is told what the kernel took (took()), and
// gives every byte back in one place (let_go).
//
// One answer through it: begin() with the request's head (its framing, whom
// it counts against); make() writes the route's answer in (in_memory),
// counted. The route's carrier sends what the kernel takes at once, and
// spool_unsent() moves a large unsent body to disk (on_disk). The socket
// share's one send loop then asks next(): memory to send, a window of the
// file found in the page cache to send, or a window to load first
// (lend_window: loading, until window_loaded), or done (sent, the file gone).
// let_go() once it is written or never will be.
//
// A stream instead: make_stream() writes its head in (streaming), and its
// route hands in one piece at a time (hand_piece, framed as a chunk by
// frame_piece; end_stream, the last), each sent by the same loop; the route waits on
// its StreamTurn until the kernel has taken the piece, so a peer that reads
// slowly holds up its route, never more than a piece of memory. Once the
// end is taken, sent.
//
// Touches no socket. The socket share's, and the carrier's of a route that
// owns the connection while it does (a stream's only until its head is
// made: its pieces are handed in through the socket share); a window's load
// holds only the file it was lent.
class OutgoingAnswer {
 public:
  enum class State : std::uint8_t {
    none,       // no answer: between requests, or let go
    in_memory,  // its head and body are in memory, sent from there
    on_disk,    // what was unsent of its body waits in a spool file, sent after its head
    loading,    // a window of that file is read into memory on the spool's lane; the file is the load's
    streaming,  // a stream: its head, then each piece its route hands in, one at a time, from memory
    sent,       // every byte went to the kernel; the file is gone, its memory counted until let go
  };

  // What the connection does next for it.
  struct Step {
    enum class Do : std::uint8_t {
      send_memory,  // send `first` then `second`, tell took()
      send_file,    // send `bytes` of `file` from `from`, tell took()
      load_window,  // the next window of the file is not in memory: lend_window() it to a load
      wait_for_piece,  // a stream's pieces so far are all taken: its route makes the next
      done,         // all of it is sent
    };
    Do what = Do::done;
    std::string_view first;
    std::string_view second;
    const host::runtime::SpoolFile* file = nullptr;
    std::uint64_t from = 0;
    std::size_t bytes = 0;
  };

  // A window of the spool file, lent to the job that reads it into memory.
  struct Window {
    std::shared_ptr<host::runtime::SpoolFile> file;
    std::uint64_t from = 0;
    std::size_t bytes = 0;
  };

  // Where a stream's route waits for the piece it handed in to be taken.
  // Told from the socket share, waited on by the route's fiber (which
  // suspends, leaving its carrier to others); shared by the two, so neither
  // outlives the other's use of it.
  class StreamTurn {
   public:
    // The piece handed in was taken (true), or never will be (false: the
    // answer was let go, the connection ended). A false is for good.
    void tell(bool taken) noexcept;
    // Waits until told: whether the piece was taken.
    [[nodiscard]] bool wait();

   private:
    host::runtime::ThreadMutex mutex_;
    host::runtime::Condition told_;
    std::optional<bool> taken_ VESK_GUARDED_BY(mutex_);
  };

  OutgoingAnswer() = default;
  ~OutgoingAnswer() { let_go(); }
  OutgoingAnswer(const OutgoingAnswer&) = delete;
  OutgoingAnswer& operator=(const OutgoingAnswer&) = delete;

  // A new request's answer, framed as `shape` says, counted against `owner`.
  void begin(AnswerShape shape, host::runtime::MemoryOwner owner);
  // What it holds counts against `owner` from now on.
  void move_to(host::runtime::MemoryOwner owner) noexcept { held_.move_to(owner); }
  [[nodiscard]] const AnswerShape& shape() const noexcept { return shape_; }
  // Answered, the connection ends after it.
  void close_after() noexcept { shape_.keep_alive = false; }

  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] bool all_sent() const noexcept { return state_ == State::sent; }
  [[nodiscard]] std::size_t held_bytes() const noexcept { return held_.bytes(); }
  // The room of its head, kept between requests.
  [[nodiscard]] std::size_t kept_room() const noexcept;

  // none -> in_memory: the head of `response` is written into the kept
  // room and its body taken as it is (a body made for it moves in, a shared
  // one is only referred to), counted past any share: it is made by work
  // already admitted, and refusing it would not free it.
  void make(Response& response, const Request& request);
  // none -> in_memory: `response` as the last answer of a request cut
  // short, made from nothing of the request (its route may still be
  // reading it), and ending the connection; to a HEAD request its head
  // alone, whose Content-Length is still that of the body left out.
  void make_closing(Response& response);
  // none -> streaming: the head of the streamed `response` is written into
  // the kept room, counted, and due to be sent; each piece taken, the head
  // first, is told to `turn`.
  void make_stream(Response& response, const Request& request, std::shared_ptr<StreamTurn> turn);
  // A stream's chunk framed for the wire: made by its route, on its
  // carrier, so the socket share that sends it only moves it in.
  class Piece {
    friend class OutgoingAnswer;
    std::string framed_;
    std::size_t size_line_ = 0;  // the framing before its data
  };
  // `data` framed as a chunk; refused when empty (an empty chunk would end
  // the stream).
  [[nodiscard]] static Piece frame_piece(std::string_view data);
  // Streaming, once all handed in before is taken: `piece` is due to be
  // sent, counted until taken.
  void hand_piece(Piece piece);
  // Streaming, likewise: the stream's end is due; once taken, sent.
  void end_stream();
  // What to send next, in_memory, on_disk or streaming. Asks the kernel whether the
  // next window of the file is in memory, and remembers what it said until
  // the peer makes the answer wait (made_to_wait).
  [[nodiscard]] Step next();
  // The kernel took `bytes` of what next() gave; once the last, sent. A
  // stream's piece taken whole is given back and told to its turn. How many
  // of them were of its body: neither its head nor a stream's framing.
  std::uint64_t took(std::size_t bytes);
  // The socket took nothing more for now: the file's pages found in memory
  // may be dropped while the peer makes the answer wait, so they are asked
  // after again once it reads.
  void made_to_wait() noexcept;
  // On the route's carrier, in_memory -> on_disk: a body made for this
  // answer whose unsent part is more than a small piece moves that part to
  // a spool file counted against `owner` (its descriptor in `slot`, asked
  // only then), and the memory it held is given back at once, so a peer
  // that reads slowly, or not at all, holds disk rather than memory until
  // its write time is up. With no room on disk, or no descriptor to spare
  // for a file, it stays in memory, counted there as before: it was
  // admitted, so it is sent either way. Whether it moved.
  bool spool_unsent(host::runtime::MemoryOwner owner, const std::function<host::runtime::DescriptorSlot()>& slot);
  // on_disk -> loading, once next() said load_window: the file is the load's
  // until window_loaded() gives it back (loading -> on_disk, the window
  // then sent without asking the page cache again).
  [[nodiscard]] Window lend_window();
  void window_loaded(host::runtime::SpoolFile file);

  // Gives back its memory, its file (unless a load has it: that goes with
  // the load) and its permit, in any state; a stream's turn is told that no
  // piece will be taken any more. Its framing and its head's room
  // stay, for the connection's last words.
  void let_go() noexcept;
  // let_go, and the framing forgotten; of its head's room only what a usual
  // head takes stays.
  void between_requests() noexcept;

 private:
  void expect(State from) const;
  void expect(State from, State or_from) const;
  void expect(State from, State or_from, State or_else) const;
  // Streaming, all in memory taken: `framed` is due next, its data after its
  // first `size_line` bytes and before its line end (none in the last).
  void hand_framed(std::string framed, std::size_t size_line, bool last);
  void piece_taken();
  // The bytes in memory: the head, then the body's.
  [[nodiscard]] std::size_t memory_size() const noexcept { return head_.size() + body_.size(); }
  // What it holds of its own: its head's room and a body made for it. A
  // shared body is held once for every request and counted nowhere.
  [[nodiscard]] std::size_t room() const noexcept { return head_.capacity() + owned_body_.capacity(); }
  [[nodiscard]] std::size_t next_window() const noexcept;

  State state_ = State::none;
  AnswerShape shape_;  // how the request's answer is framed: kept alive, HEAD, HTTP version
  std::string head_;   // its head, its room kept for the next one
  std::string owned_body_;
  std::shared_ptr<const std::string> shared_body_;
  std::string_view body_;  // in one of the two
  // Of `body_`, the bytes of a stream's framing before and after its data.
  std::size_t framing_before_ = 0;
  std::size_t framing_after_ = 0;
  // The answer in memory, until let go, against the request's key's share.
  host::runtime::Permit held_;
  // What of the head and body in memory is sent.
  std::size_t sent_ = 0;
  // The rest of the body, after `body_`, when it waits on disk; its bytes
  // count against the key's share of the spool. How much of it is sent;
  // the bytes before `ready_` were found in memory (or read there on the
  // lane) since the socket last made the answer wait; the window a load has.
  host::runtime::SpoolFile spooled_;
  std::uint64_t file_sent_ = 0;
  std::uint64_t ready_ = 0;
  std::size_t loading_ = 0;
  // A stream's route, told of each piece taken; whether the end was handed in.
  std::shared_ptr<StreamTurn> turn_;
  bool stream_ends_ = false;
};

}  // namespace vesk::web::http_transport
