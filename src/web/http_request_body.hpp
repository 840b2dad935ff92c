#pragma once
// The body of the request a connection is reading, from its head to its
// route. Private to the HTTP transport's connection files.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "web/content_coding.hpp"
#include "web/http_body_framing.hpp"
#include "web/response.hpp"
#include "web/transfer_pace.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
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
// threads cost little beside the bytes themselves. A room this large takes
// whole pages of its own from the allocator, which gives them back by decay
// once it goes (host/runtime/allocator.hpp); fresh pages are resident only
// where they were filled.
constexpr std::size_t kSpoolPieceBytes = 1024 * 1024;
// What a body whose peer stops sending leaves in memory at most, within its
// first piece or past it; more than this goes to disk at once rather than
// wait for the piece to fill (or, within the first piece, for the body to
// end). At once: by the time a wait had run out, connections made since
// might have taken every descriptor a file needs.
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

// How many times a compressed request body may expand (and to at least the
// floor, whatever it compressed to): legitimate bodies seldom compress past a
// few dozen times, bombs by a thousand.
constexpr std::size_t kMostInflateRatio = 200;
constexpr std::size_t kInflateFloorBytes = 1024 * 1024;

// What bounds every body of a server, given with each head.
struct BodyBounds {
  std::size_t server_limit = 0;   // VESK_HTTP_MAX_BODY_BYTES, until the route's look at the head says more
  std::size_t public_limit = 0;   // what a route open to anyone takes (VESK_HTTP_MAX_PUBLIC_BODY_BYTES)
  std::size_t max_head_bytes = 0;  // bounds a chunked body's trailers and the floor of its framing
  BodyPace::Clock::duration window{};  // the body's time, window by window (VESK_HTTP_BODY_TIMEOUT_SECONDS)
};

// A request's body: the piece of it in memory and the room kept for the
// next, the piece on its way to disk, the spool file holding what went
// there, and the permit counting all of it against the request's key's
// share, with how its head frames it, its one limit, whether its peer
// waits for "100 Continue" (BodyFraming) and its pace (BodyPace). It takes
// the bytes as they arrive (take) and answers what the connection is to do
// next (Next): read more, write this piece, wait for the write, hand it on
// complete, or refuse with this answer. The connection only reads, writes
// and answers. It holds them in one of its states, each transition a
// member that refuses a state it is not due from, and gives every byte back
// and forgets its framing in one place (let_go).
//
// One upload through it: begin() and frame() with the head, open() once
// the head is taken; bytes are taken into the piece (take: receiving). Once
// the route's look at the head is in (resolve_limit) a body that will go to
// disk is admitted there (admit); once the piece is full take answers
// write_piece, the piece handed out for the spool lane (writing) while the
// next fills, and if that one fills too before the write returns,
// wait_for_write; piece_written() brings it back to receiving. A peer that
// sends nothing more leaves it to settle(). When the last byte is in take
// answers complete; hand_on() gives its last piece to the request, and on
// the route's carrier read_back() puts what the spool holds in front of it;
// the route has run, and let_go() gives back the permit. Decoding a
// content-coded body takes its parts out (to_decoder, Coded) and puts the
// plain bytes back (decoded).
//
// Touches no socket. The socket share's, and the carrier's of a route that
// owns the connection (hand_on, read_back, let_go) while it does; a spool
// write's job holds only the piece and the file it was handed, a decoding
// job only its Coded parts.
class RequestBody {
 public:
  using Clock = BodyPace::Clock;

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
    // A body that stalled within its first piece, which memory let in whole
    // (its head declared no more, or it is chunked): where no file is to be
    // had now (no descriptor to spare, no room in the spool, a disk that
    // fails it) it stays in memory, counted as it was, rather than being
    // refused (piece_kept). `file` is then empty: no room was admitted for it.
    bool may_stay = false;
  };

  // What the connection is to do next.
  struct Next {
    enum class Do : std::uint8_t {
      read_more,       // read on (a piece just sent off, or none due)
      write_piece,     // hand `piece` to the spool lane, and read on meanwhile
      wait_for_write,  // read nothing more until the piece on its way to disk is written
      complete,        // all of it is in (complete): to its route
      refuse,          // answer `refusal` (the request ends there)
    };
    Do what = Do::read_more;
    std::optional<PieceToDisk> piece;
    std::optional<Response> refusal;
  };

  // When the body is cut unless more of it arrives, and until when what it
  // brought keeps it on its pace (BodyPace).
  struct Pace {
    Clock::time_point due;
    Clock::time_point on_pace_until;
  };

  // What a take used of its input, its pace as it stood once data came
  // (none when none did), and what is to be done next.
  struct Took {
    std::size_t used = 0;
    std::optional<Pace> paced;
    Next next;
  };

  // A content-coded body's parts, for the job that decodes it: that job's
  // alone until it hands them back. It counts what they expand to against
  // the body's permit, and gives back the coded bytes as it ends.
  class Coded {
   public:
    Coded(std::string last_piece, host::runtime::SpoolFile spooled, host::runtime::Permit held);
    // The coded bytes whole in memory: a spool file's read back in front of
    // the last piece, once the budget has room for it (read_back).
    [[nodiscard]] host::runtime::PermitRefusal gather(ParseRoom& parse_room);
    [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
    // Counts `more` bytes of what they expand to.
    [[nodiscard]] host::runtime::PermitRefusal grow(std::size_t more) noexcept { return held_.try_grow(more); }
    // The decoding is over: the coded bytes and what counted them go; when
    // it failed, what it made too.
    void decoded(bool ok, std::string& plain) noexcept;
    // What counts the plain bytes, for the body to take back.
    [[nodiscard]] host::runtime::Permit& held() noexcept { return held_; }

   private:
    std::string bytes_;
    host::runtime::SpoolFile spooled_;
    host::runtime::Permit held_;
    // What the coded bytes hold of the permit; what they expand to is counted on top.
    std::size_t coded_room_ = 0;
  };

  RequestBody() = default;
  ~RequestBody() { let_go(); }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // let_go -> receiving: a new request's body, counted against `owner`,
  // whose first piece in memory is at most `first_piece_bytes`
  // (VESK_HTTP_BODY_MEMORY_KB).
  void begin(host::runtime::MemoryOwner owner, std::size_t first_piece_bytes);
  // Receiving: how `head` frames the body, held to `bounds`.
  void frame(const RequestHead& head, const BodyBounds& bounds);
  // Receiving, once the head is taken: refused when past its limit or more
  // than the budget could ever hold, complete when the head declares none;
  // otherwise its pace starts `now` and it is read.
  [[nodiscard]] Next open(Clock::time_point now);
  // What it holds counts against `owner` from now on.
  void move_to(host::runtime::MemoryOwner owner) noexcept;
  // The route's look at the head is in (or there is none to wait for): the
  // body is held to what a route open to anyone takes when `open`, and to
  // `route_most` when given, whichever is tighter, and refused once past
  // that; a chunked one's pace follows its limit. `parsed`: its route parses
  // it beside its text (RouteOptions::parses_body), so whether it can ever
  // fit is weighed with a parse its size beside it (never_fits).
  [[nodiscard]] Next resolve_limit(bool open, std::optional<std::size_t> route_most, bool parsed = false);
  // Receiving, once its limit is this caller's and before any more of it is
  // read: a declared body that will go to disk is admitted whole or refused
  // now, before any of it is kept and before "100 Continue" when its peer
  // waits for that, keeping its room in the spool (admit_to_disk), so the
  // same body meets the same decision however its peer sends it.
  [[nodiscard]] Next admit();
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

  // Its pace now.
  [[nodiscard]] Pace pace() const { return {pace_.due(), pace_.on_pace_until()}; }
  // Asked for only `now` (a check that took its time, a peer waiting for
  // "100 Continue"): until when it is on its pace, not behind it before it
  // could come.
  [[nodiscard]] Clock::time_point on_pace_until_asked(Clock::time_point now) const {
    return std::max(pace_.on_pace_until(), now + BodyPace::kBehindPaceGrace);
  }
  // Its peer waits for "100 Continue", to be sent now; true once only.
  [[nodiscard]] bool take_continue() noexcept { return framing_.take_continue(); }
  // How much the next read asks for, at least `least`: a declared body no
  // more than it still owes (a small body's rest takes a small room).
  [[nodiscard]] std::size_t read_room(std::size_t least) const noexcept;
  // The room a read makes for it may still be refused: none of it is on
  // disk yet, so it is refused as its own room is (count).
  [[nodiscard]] bool growth_refusable() const noexcept { return !past_first_piece(); }

  // Receiving or writing: takes what `in` holds of it, at `now`, into the
  // piece (its room counted, then made, first), counts it and answers what
  // is next.
  [[nodiscard]] Took take(std::string_view in, Clock::time_point now);

  // The piece's own transitions, which take makes, in the states it is taken in.
  void append(std::string_view bytes);
  // Room for `more` bytes in the piece (make_piece_room).
  void make_room(std::size_t more, bool route_limit_known);
  // Counts the body's room as it grows: refused (and let go) past the
  // budget while nothing of it is on disk, admitted once some is.
  [[nodiscard]] host::runtime::PermitRefusal count();

  // The peer has sent nothing more for now. A body waiting on it keeps no
  // spare room, and what it holds goes to disk (or, no more than
  // kStalledBodyBytes, stays in a room its size), within its first piece
  // too once its route's look at the head is in: a stalled body holds its
  // disk bytes and next to no memory, however long its peer waits and
  // whatever comes meanwhile (other connections' own memory included):
  // read_more, or write_piece, or refuse (a chunked body past its first
  // piece the budget cannot take whole).
  [[nodiscard]] Next settle();
  // The same, where a piece due cannot go now (a read under way alone may
  // answer its refusal): false when one is due, for settle() to send.
  [[nodiscard]] bool settle_in_memory();
  // Room kept for the next piece, past what a string holds in itself.
  [[nodiscard]] bool holds_spare() const noexcept { return spare_.capacity() > std::string().capacity(); }
  // The room kept for the next piece goes, and is counted as gone.
  void give_back_spare() noexcept;

  // receiving -> writing: the piece goes to disk, the spare room becomes
  // the next piece's; `may_stay` as PieceToDisk has it.
  [[nodiscard]] PieceToDisk send_piece(bool may_stay = false);
  // writing -> waiting_for_write: no more is read until the write returns;
  // a peer that filled the next piece that fast outpaces the disk, and its
  // pieces take kSpoolPieceBytes from now on.
  void wait_for_write(bool outpaces_disk);
  // writing or waiting_for_write -> receiving: the piece is in `file`; its
  // room is kept for the next. Whether reading had stopped for it.
  bool piece_written(std::string room, host::runtime::SpoolFile file);
  // writing or waiting_for_write -> receiving: the piece a stalled body sent
  // with may_stay found no file, and is back in memory in front of what came
  // meanwhile, counted as it exists; the body stays in memory from now on
  // but for the pieces due past its first. Whether reading had stopped for it.
  bool piece_kept(std::string piece);
  // receiving -> complete: the spare room goes, and the room in the spool
  // of a body that ended in memory; of a body on disk its last piece stays
  // in a room its size, counted as such.
  void complete();
  // complete -> handed_on: the last piece, for the request.
  [[nodiscard]] std::string hand_on();
  // Complete: the most a content-coded body may decode to, its own limit or
  // kMostInflateRatio times its coded size, whichever is less.
  [[nodiscard]] std::size_t decoding_limit() const;
  // complete -> decoding: its parts, for the decoding job.
  [[nodiscard]] Coded to_decoder();
  // decoding -> complete, with the plain bytes and the permit counting
  // them; or refused: past the memory budget, past `growth_limit`
  // (decoding_limit) or its own limit, or malformed.
  [[nodiscard]] Next decoded(InflateResult result, host::runtime::PermitRefusal refusal, std::size_t growth_limit,
                             std::string plain, host::runtime::Permit held);

  // On the route's carrier, handed_on: the spool file's bytes are put in
  // front of `last_piece`, once the budget has room for them and for their
  // parse (wait_for_body_room); the file goes whatever the outcome.
  // WorkStopped when the peer hangs up meanwhile, std::system_error when the
  // disk fails.
  [[nodiscard]] host::runtime::PermitRefusal read_back(std::string& last_piece, ParseRoom& parse_room);

  // Gives back every byte it holds, of memory and disk, and its permit, and
  // forgets its framing and pace; in any state.
  void let_go() noexcept;

 private:
  void expect(std::initializer_list<State> from) const;
  // In a state bytes are taken in: none is while reading waits for a write.
  void expect_taking() const { expect({State::receiving, State::writing}); }
  // Some of it is on disk, or on its way there.
  [[nodiscard]] bool past_first_piece() const noexcept { return spooled_.is_open() || writing(); }
  // Within its first piece: its head declared more than that piece, so it
  // was admitted to disk there (admit), its room in the spool its file's.
  [[nodiscard]] bool admitted_to_disk() const noexcept {
    return !framing_.chunked() && piece_.size() + framing_.remaining() > first_piece_bytes_;
  }
  // What it holds and still declares is past its limit.
  [[nodiscard]] bool past_limit() const noexcept { return framing_.past_limit(piece_.size()); }
  // Refused with 413 for its limit, counted at the point whose bound it is
  // and named by it: the server's, or the route's for this caller, and the
  // setting that sets it.
  [[nodiscard]] Next refuse_too_large() const;
  // Once the bytes taken are in: a complete body goes to its route, a full
  // piece to disk, and reading waits for a piece in flight.
  [[nodiscard]] Next after_taking(bool done);
  // A piece due goes to disk, a chunked body's whole so far admitted first.
  [[nodiscard]] Next send_due_piece();
  // Whether a body of `bytes` can never fit, whatever anyone else holds:
  // with what none of its work can ever be given beside it (its own
  // connection's memory) and, for a route that parses it beside its text, a
  // parse its size, past the budget (or an unverified caller's pool). From
  // fixed bounds alone, so it comes before any share, wait or connection
  // closed for it, and the same body meets the same answer however busy the
  // server is. The 413 to answer when it never can.
  [[nodiscard]] std::optional<Next> never_fits(std::uint64_t bytes) const;
  // The room the piece needs for `more` bytes (make_room): what it has when
  // that is enough.
  [[nodiscard]] std::size_t room_for(std::size_t more, bool route_limit_known) const noexcept;
  // The room the piece needs for `take` bytes of a declared body of which
  // `remaining` are due, these included: the whole at once, once half of a
  // body that stays in memory is in.
  [[nodiscard]] std::size_t declared_room_for(std::size_t take, std::uint64_t remaining,
                                              bool route_limit_known) const noexcept;
  // count() for a body whose rooms come to `held`.
  [[nodiscard]] host::runtime::PermitRefusal count_room(std::size_t held);
  // The piece in memory is to go to disk now.
  [[nodiscard]] bool piece_due() const noexcept {
    return framing_.route_limit_known() && piece_.size() >= first_piece_bytes_;
  }
  // The piece filling while one is written has no room for another read.
  [[nodiscard]] bool next_piece_full() const noexcept { return piece_.size() + kBodyReadBytes > piece_room(); }
  // What a body holds in memory is more than a stalled one may keep, and
  // may go to disk now: past its first piece, or within it once its route's
  // look at the head is in (what the body is held to is known) and no file
  // was refused it.
  [[nodiscard]] bool stalled_piece_due() const noexcept {
    return state_ == State::receiving && piece_.size() > kStalledBodyBytes &&
           (spooled_.is_open() || (framing_.route_limit_known() && !stays_in_memory_));
  }
  // A body past its first piece whose peer sends nothing keeps what it holds
  // (no more than kStalledBodyBytes) in a room its size, counted as such.
  void fit_stalled_room();
  // The room of a piece going to disk.
  [[nodiscard]] std::size_t piece_room() const noexcept;
  // The room its pieces take in memory, counted in `held_`.
  [[nodiscard]] std::size_t room() const noexcept;
  // Counts the room it gave back.
  void count_given_back() noexcept;

  State state_ = State::let_go;
  BodyFraming framing_;
  BodyBounds bounds_;
  BodyPace pace_;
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
  // A file was refused it when it stalled within its first piece: it stays
  // in memory, counted, rather than ask again at every stall.
  bool stays_in_memory_ = false;
  // Its route parses it beside its text (resolve_limit).
  bool parsed_ = false;
  // The body, received and handed on, against the request's key's share.
  host::runtime::Permit held_;
};

}  // namespace vesk::web::http_transport
