#pragma once
// The body of the request a connection is reading, from its head to its
// route. Private to the HTTP transport's connection files.

#include "host/runtime/freed_memory_return.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "web/http_body_framing.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::web::http_transport {

// A read asks for at least kHeadReadBytes (http_connection_impl.hpp); bodies
// are read in larger steps.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// While a piece of a body is written to disk the next fills, up to a piece
// and a read; once its peer has had to wait for a write, up to this much
// (and at least that): a fast peer's bytes are read on while the disk takes
// the last, and each write carries enough of them that its hand-offs between
// threads cost little beside the bytes themselves. A room this large is
// mapped apart from the allocator's arenas and unmapped when it goes, and
// only the pages filled are resident.
constexpr std::size_t kSpoolPieceBytes = host::runtime::FreedMemoryReturn::kMappedApartBytes;
// Of a body past its first piece, what a peer that stops sending leaves in
// memory at most; more than this goes to disk at once rather than wait for
// the piece to fill.
constexpr std::size_t kStalledBodyBytes = 4 * 1024;

// The room a body read back for its route keeps free in the budget for its
// route's parse, until the route returns: other bodies waiting for room are
// not let in on it (wait_for_body_room). It counts against nobody's share,
// and delays only those bodies.
class ParseRoom {
 public:
  ParseRoom() = default;
  ~ParseRoom() { release(); }
  ParseRoom(const ParseRoom&) = delete;
  ParseRoom& operator=(const ParseRoom&) = delete;

  void promise(std::size_t bytes) noexcept;
  void release() noexcept;
  // What all bodies admitted and not yet done keep free.
  [[nodiscard]] static std::size_t promised() noexcept;

 private:
  std::size_t bytes_ = 0;
};

// On a carrier: holds `bytes` more of a body that has arrived in `held`,
// waiting for room rather than refusing it, and keeps room for its parse in
// `parse_room`.
[[nodiscard]] host::runtime::PermitRefusal wait_for_body_room(host::runtime::Permit& held, std::size_t bytes,
                                                              ParseRoom& parse_room);

// A request's body: the piece of it in memory and the room kept for the
// next, the piece on its way to disk, the spool file holding what went
// there, and the permit counting all of it against the request's key's
// share, with how its head frames it, its one limit and whether its peer
// waits for "100 Continue" (BodyFraming). It takes the bytes as they arrive
// (take) and says what they were and how it stands; the connection reads
// and answers. It holds them in one of its states, and gives every byte back
// and forgets its framing in one place (let_go).
//
// One upload through it: begin() and frame() with the head; bytes are taken
// into the piece (receiving); once the piece is full it goes to the spool lane
// (send_piece: writing) while the next fills, and if that one fills too
// before the write returns, reading stops (wait_for_write); piece_written()
// brings it back to receiving. When the last byte is in it is complete;
// hand_on() gives its last piece to the request, and on the route's carrier
// read_back() puts what the spool holds in front of it; the route has run,
// and let_go() gives back the permit. Decoding a content-coded body takes
// its parts out (to_decoder) and puts the plain bytes back (decoded).
//
// Touches no socket. The socket share's, and the carrier's of a route that
// owns the connection (hand_on, read_back, let_go) while it does; a spool
// write's job holds only the piece and the file it was handed.
class RequestBody {
 public:
  enum class State : std::uint8_t {
    let_go,             // holds nothing: between requests, or let go
    receiving,          // bytes arrive into the piece in memory; none is on its way to disk
    writing,            // a piece is on its way to disk; the next fills meanwhile
    waiting_for_write,  // the next is full too (or the body complete): no reading until the write returns
    complete,           // all of it is here, in memory and the spool file
    decoding,           // its parts are a decoding job's, until the plain bytes come back
    handed_on,          // its last piece is the request's; the spool file and the permit stay here
  };

  // A piece on its way to disk, and the file it goes to (a new one with the
  // first piece), shared with the write's job.
  struct PieceToDisk {
    std::string bytes;
    std::shared_ptr<host::runtime::SpoolFile> file;
  };

  // A content-coded body's parts, for the job that decodes it.
  struct Coded {
    std::string last_piece;
    host::runtime::SpoolFile spooled;
    host::runtime::Permit held;
  };

  RequestBody() = default;
  ~RequestBody() { let_go(); }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // A new request's body, counted against `owner`, whose first piece in
  // memory is at most `first_piece_bytes` (VESK_HTTP_BODY_MEMORY_KB).
  void begin(host::runtime::MemoryOwner owner, std::size_t first_piece_bytes);
  // How `head` frames the body, held to `server_limit` until the route's
  // look at the head says more.
  void frame(const RequestHead& head, std::size_t server_limit) { framing_.begin(head, server_limit); }
  // What it holds counts against `owner` from now on.
  void move_to(host::runtime::MemoryOwner owner) noexcept;
  // Receiving, nothing on disk yet: the room in the spool a body of a
  // declared length was admitted with at its head (Spool::admit_declared),
  // for the file its first piece makes (Spool::open).
  void admit_to_disk(host::runtime::SpoolFile room);

  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] bool writing() const noexcept {
    return state_ == State::writing || state_ == State::waiting_for_write;
  }
  [[nodiscard]] bool spooled() const noexcept { return spooled_.is_open(); }
  // What of it is on disk or being written there; in memory; all told.
  [[nodiscard]] std::uint64_t to_disk() const noexcept { return spooled_.size() + writing_bytes_; }
  [[nodiscard]] std::size_t in_memory() const noexcept { return piece_.size(); }
  [[nodiscard]] std::uint64_t size() const noexcept { return to_disk() + piece_.size(); }
  [[nodiscard]] std::size_t held_bytes() const noexcept { return held_.bytes(); }
  // Handed on: the permit counting the text the request holds, lent to its
  // route, which may give it back once it has parsed it
  // (Request::give_back_body).
  [[nodiscard]] host::runtime::Permit& handed_on_room() noexcept { return held_; }

  // How it is framed and bounded.
  [[nodiscard]] const BodyFraming& framing() const noexcept { return framing_; }
  // Held to `limit` at `at` if that is tighter (BodyFraming::bound_by).
  void bound_by(std::size_t limit, host::runtime::ShedAt at) noexcept { framing_.bound_by(limit, at); }
  // The route's look at the head is in, or there is none: its limit is this caller's.
  void route_limit_resolved() noexcept { framing_.route_limit_resolved(); }
  // What it holds and still declares is past its limit.
  [[nodiscard]] bool past_limit() const noexcept { return framing_.past_limit(piece_.size()); }
  // Its peer waits for "100 Continue", to be sent now; true once only.
  [[nodiscard]] bool take_continue() noexcept { return framing_.take_continue(); }
  // Takes what `in` holds of it into the piece, room made first (make_room,
  // make_declared_room); `max_head_bytes` bounds a chunked body's trailers
  // and the floor of its framing. Counted by count(), not here.
  [[nodiscard]] BodyFraming::Taken take(std::string_view in, std::size_t max_head_bytes);

  void append(std::string_view bytes) { piece_.append(bytes); }

  // Room for `more` bytes in the piece (make_piece_room).
  void make_room(std::size_t more, bool route_limit_known);
  // Room for `take` bytes of a declared body of which `remaining` are due,
  // these included: the whole at once, once half of a body that stays in
  // memory is in.
  void make_declared_room(std::size_t take, std::uint64_t remaining, bool route_limit_known);
  // The piece in memory is to go to disk now.
  [[nodiscard]] bool piece_due() const noexcept {
    return framing_.route_limit_known() && piece_.size() >= first_piece_bytes_;
  }
  // The piece filling while one is written has no room for another read.
  [[nodiscard]] bool next_piece_full() const noexcept { return piece_.size() + kBodyReadBytes > piece_room(); }
  // What a body past its first piece holds in memory is more than a stalled
  // one may keep, and may go to disk now.
  [[nodiscard]] bool stalled_piece_due() const noexcept {
    return state_ == State::receiving && spooled_.is_open() && piece_.size() > kStalledBodyBytes;
  }
  // A body past its first piece whose peer sends nothing keeps what it holds
  // (no more than kStalledBodyBytes) in a room its size, counted as such.
  void fit_stalled_room();
  // Room kept for the next piece, past what a string holds in itself.
  [[nodiscard]] bool holds_spare() const noexcept { return spare_.capacity() > std::string().capacity(); }
  // The room kept for the next piece goes, and is counted as gone.
  void give_back_spare() noexcept;

  // Counts the body's room as it grows: refused (and let go) past the
  // budget while nothing of it is on disk, admitted once some is.
  [[nodiscard]] host::runtime::PermitRefusal count();

  // receiving -> writing: the piece goes to disk, the spare room becomes
  // the next piece's.
  [[nodiscard]] PieceToDisk send_piece();
  // writing -> waiting_for_write: no more is read until the write returns;
  // a peer that filled the next piece that fast outpaces the disk, and its
  // pieces take kSpoolPieceBytes from now on.
  void wait_for_write(bool outpaces_disk);
  // writing or waiting_for_write -> receiving: the piece is in `file`; its
  // room is kept for the next. Whether reading had stopped for it.
  bool piece_written(std::string room, host::runtime::SpoolFile file);
  // receiving -> complete: the spare room goes, and the room in the spool
  // of a body that ended in memory; of a body on disk its last piece stays
  // in a room its size, counted as such.
  void complete();
  // complete -> handed_on: the last piece, for the request.
  [[nodiscard]] std::string hand_on();
  // complete -> decoding, and back once decoded: the plain bytes and the
  // permit counting them.
  [[nodiscard]] Coded to_decoder();
  void decoded(std::string plain, host::runtime::Permit held);

  // On the route's carrier, handed_on: the spool file's bytes are put in
  // front of `last_piece`, once the budget has room for them (read_back of
  // the parts).
  [[nodiscard]] host::runtime::PermitRefusal read_back(std::string& last_piece, ParseRoom& parse_room);
  // Puts `file`'s bytes in front of `last_piece`, counted in `held`, once the
  // budget has room for them and for their parse (wait_for_body_room); the
  // file goes whatever the outcome. WorkStopped when the peer hangs up
  // meanwhile, std::system_error when the disk fails.
  [[nodiscard]] static host::runtime::PermitRefusal read_back(host::runtime::SpoolFile file, host::runtime::Permit& held,
                                                              std::string& last_piece, ParseRoom& parse_room);

  // Gives back every byte it holds, of memory and disk, and its permit, and
  // forgets its framing; in any state.
  void let_go() noexcept;

 private:
  void expect(State from) const;
  void expect(State from, State or_from) const;
  // Some of it is on disk, or on its way there.
  [[nodiscard]] bool past_first_piece() const noexcept { return spooled_.is_open() || writing(); }
  // The room of a piece going to disk.
  [[nodiscard]] std::size_t piece_room() const noexcept;
  // The room its pieces take in memory, counted in `held_`.
  [[nodiscard]] std::size_t room() const noexcept;
  // Counts the room it gave back.
  void count_given_back() noexcept;

  State state_ = State::let_go;
  BodyFraming framing_;
  std::size_t first_piece_bytes_ = 0;
  // The body's latest piece, in memory: at most the first piece and one
  // read, or a piece's room once one is on its way to disk. Its route gets
  // the body whole (the file, then this).
  std::string piece_;
  // The room of the piece last written, for the next.
  std::string spare_;
  // What of the body went to disk, in order (before its first piece, the
  // room it was admitted with, if any). Moved into the job that writes the
  // next piece, and back once it is written.
  host::runtime::SpoolFile spooled_;
  // While a piece is written: what the file holds once it is, and the
  // piece's room, counted with the piece's and the spare's.
  std::uint64_t writing_bytes_ = 0;
  std::size_t writing_room_ = 0;
  bool outpaces_disk_ = false;
  // The body, received and handed on, against the request's key's share.
  host::runtime::Permit held_;
};

}  // namespace vesk::web::http_transport
