#include "web/http_request_body.hpp"

#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_limits.hpp"
#include "web/connection_own_memory.hpp"
#include "web/exact_room.hpp"
#include "web/http_transport_refusals.hpp"
#include "web/stop_answer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace vesk::web::http_transport {
namespace {

// Room kept free, process-wide, for the parses of bodies let in and not yet parsed.
std::atomic<std::size_t> parse_room_promised{0};

const char* state_name(RequestBody::State state) noexcept {
  switch (state) {
    case RequestBody::State::let_go:
      return "let go";
    case RequestBody::State::receiving:
      return "receiving";
    case RequestBody::State::writing:
      return "writing a piece";
    case RequestBody::State::waiting_for_write:
      return "waiting for a write";
    case RequestBody::State::complete:
      return "complete";
    case RequestBody::State::decoding:
      return "decoding";
    case RequestBody::State::handed_on:
      return "handed on";
  }
  return "unknown";
}

// A body's length as the budget's checks take it: past the whole budget
// it is as far out of reach as the whole budget is.
std::size_t budget_bytes(std::uint64_t bytes) noexcept {
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, host::runtime::MemoryBudget::kWholeBudget));
}

// `a` and `b` together, or the whole budget where that passes it.
std::size_t at_most_whole(std::size_t a, std::size_t b) noexcept {
  return a > host::runtime::MemoryBudget::kWholeBudget - b ? host::runtime::MemoryBudget::kWholeBudget : a + b;
}

RequestBody::Next refuse(Response answer) {
  return {.what = RequestBody::Next::Do::refuse, .refusal = std::move(answer)};
}

// The one read-back of a body that waited on disk: puts `file`'s bytes in
// front of `last_piece`, counted in `held` from now on as the body it is in
// memory, once the budget has room for them and for their parse
// (wait_for_body_room); the spool's bytes are given back as the file goes,
// whatever the outcome.
host::runtime::PermitRefusal read_back_into(host::runtime::SpoolFile file, host::runtime::Permit& held,
                                            std::string& last_piece, ParseRoom& parse_room) {
  const auto size = static_cast<std::size_t>(file.size());
  if (const auto refusal = wait_for_body_room(held, size, parse_room);
      refusal != host::runtime::PermitRefusal::none) {
    return refusal;
  }
  std::string whole;
  reserve_exactly(whole, size + last_piece.size());
  file.read_into(whole, 0, size);
  whole.append(last_piece);
  give_back_room(last_piece);
  last_piece = std::move(whole);
  return host::runtime::PermitRefusal::none;
}

}  // namespace

void ParseRoom::promise(std::size_t bytes) noexcept {
  parse_room_promised.fetch_add(bytes);
  bytes_ += bytes;
}

void ParseRoom::release() noexcept {
  if (bytes_ == 0) return;
  parse_room_promised.fetch_sub(std::exchange(bytes_, 0));
  // Bodies waiting for room to parse may fit now.
  host::runtime::memory_budget().room_given_back();
}

// In one order with release's subtraction and its wake: a wait for room
// that reads the room promised before a release is woken by it.
std::size_t ParseRoom::promised() noexcept { return parse_room_promised.load(std::memory_order_seq_cst); }

// On a carrier, once a whole body has arrived (on disk) and its route is to
// run: holds `bytes` more in `held`, waiting while the budget has no room
// now (woken as room is given back, MemoryBudget::wait_to_grow), however long
// the body took to come; the body's own disk holds no one's memory meanwhile.
// It is read back only while the budget keeps room beside it for the parse
// its route runs next: twice the body, or for a larger one half of what the
// budget has beyond it and beyond what open connections hold of their own
// (no room a parse could take, and counted against the body once already).
// Bodies let in together, each with room for itself alone, would leave none
// of them room to parse. That room only orders the bodies: whether a parse
// fits is the parse's to say as it grows, its text beside it (CountedGrowth).
// Refused at once when it can never fit (413) or would fit only once
// connections close (503), else once the request's time
// (VESK_REQUEST_TIMEOUT_SECONDS) has passed waiting. Throws WorkStopped when
// the peer hangs up meanwhile: its socket is watched while the body waits,
// so a hang-up wakes the wait.
host::runtime::PermitRefusal wait_for_body_room(host::runtime::Permit& held, std::size_t bytes,
                                                ParseRoom& parse_room) {
  auto& budget = host::runtime::memory_budget();
  // The room asked for at the last try, promised once the body is in.
  std::size_t room = 0;
  const auto keep_free = [&budget, &held, bytes, &room] {
    const std::size_t total = budget.total_bytes();
    const std::size_t staying = budget.used(host::runtime::HeldFor::connection) + held.bytes() + bytes;
    room = staying < total ? std::min(2 * bytes, (total - staying) / 2) : 0;
    return ParseRoom::promised() + room;
  };
  const auto requester = host::runtime::current_requester();
  const auto refusal = budget.wait_to_grow(
      held, bytes, keep_free, std::chrono::steady_clock::now() + host::runtime::work_limits().request_timeout,
      [] { host::runtime::stop_if_requester_left(); }, requester ? requester->socket() : -1,
      requester ? requester->socket_slot() : std::function<host::runtime::DescriptorSlot()>{});
  if (refusal == host::runtime::PermitRefusal::none) parse_room.promise(room);
  return refusal;
}

void RequestBody::begin(host::runtime::MemoryOwner owner, std::size_t first_piece_bytes) {
  expect({State::let_go});
  held_ = host::runtime::Permit(host::runtime::HeldFor::request_body, owner);
  first_piece_bytes_ = first_piece_bytes;
  state_ = State::receiving;
}

void RequestBody::frame(const RequestHead& head, const BodyBounds& bounds) {
  expect({State::receiving});
  framing_.begin(head, bounds.server_limit);
  bounds_ = bounds;
}

RequestBody::Next RequestBody::open(Clock::time_point now) {
  expect({State::receiving});
  if (past_limit()) return refuse_too_large();
  // A body no key's share could hold is refused as such, before any of it
  // is kept. One past one key's share may still fit: a share binds only
  // while others wait, and while they do the body is refused as busy as it
  // arrives. Before the head's check its sender is not known yet.
  if (const auto refusal =
          host::runtime::memory_budget().never_fits({}, budget_bytes(framing_.remaining()) + kConnectionOwnBytes);
      refusal != host::runtime::PermitRefusal::none) {
    return refuse(counted_memory_answer(refusal, host::runtime::HeldFor::request_body));
  }
  if (framing_.none()) {
    complete();
    return {.what = Next::Do::complete};
  }
  pace_.start(now, bounds_.window, framing_.most_due());
  return {};
}

RequestBody::Next RequestBody::resolve_limit(bool open, std::optional<std::size_t> route_most, bool parsed) {
  expect_taking();
  parsed_ = parsed;
  // The tightest bound this caller's body is held to, and its point.
  if (open) framing_.bound_by(bounds_.public_limit, host::runtime::ShedAt::public_body_bytes);
  if (route_most) framing_.bound_by(*route_most, host::runtime::ShedAt::keyless_body_bytes);
  framing_.route_limit_resolved();
  if (past_limit()) {
    return refuse_too_large();
  }
  // Its time counts from its head, the check included; a chunked one's
  // ceiling follows this caller's limit.
  if (framing_.chunked()) pace_.bound(framing_.limit());
  return {};
}

// One admission of a declared body that will go to disk: refused when it
// can never fit (first: what others hold, or the idle connections that
// would close for it, change nothing of that), when the memory budget or
// the spool could not take all of it for this caller, or let in with its
// room in the spool (Spool::admit_declared), whose own part is then never
// refused on the way. A chunked one, whose length nobody knows, is let in
// as it grows (send_due_piece).
RequestBody::Next RequestBody::admit() {
  expect({State::receiving});
  const std::uint64_t declared = piece_.size() + framing_.remaining();
  if (framing_.chunked() || declared <= first_piece_bytes_) return {};
  if (std::optional<Next> never = never_fits(declared)) return std::move(*never);
  if (const auto refusal = host::runtime::memory_budget().room_for_whole(held_.owner(), budget_bytes(declared),
                                                                         held_.bytes(), kConnectionOwnBytes);
      refusal != host::runtime::PermitRefusal::none) {
    return refuse(counted_memory_answer(refusal, host::runtime::HeldFor::request_body));
  }
  host::runtime::SpoolFile room;
  if (const auto refusal = host::runtime::spool().admit_declared(room, held_.owner(), declared,
                                                                 host::runtime::HeldFor::request_body);
      refusal != host::runtime::PermitRefusal::none) {
    return refuse(stop_answer(host::runtime::stop_reason_of(refusal),
                              std::string(host::runtime::spool_refusal_text(refusal)))
                      .to_response());
  }
  admit_to_disk(std::move(room));
  return {};
}

void RequestBody::move_to(host::runtime::MemoryOwner owner) noexcept {
  held_.move_to(owner);
  // While a piece is written the file is its job's, which has the owner it
  // was handed; the write comes back before the next piece goes.
  spooled_.move_to(owner);
}

void RequestBody::admit_to_disk(host::runtime::SpoolFile room) {
  expect({State::receiving});
  if (past_first_piece()) throw std::logic_error("a request body admitted to disk once it was there");
  spooled_ = std::move(room);
}

// The piece's room grows to take `more` bytes. Past its first piece, once
// it holds more than a stalled body keeps, it takes a piece's whole room at
// once; for a peer that outpaces the disk that room is whole pages of its
// own, which the allocator gives back by decay once it goes, whichever
// thread frees it (host/runtime/allocator.hpp). Before, by doubling, but
// for a body whose route's look at the head is in never past a piece's
// room, so a piece and the next, filling while it is written, each hold at
// most that (a body that stays in memory whole never grows past its first
// piece: piece_due); one the look has not seen yet grows freely.
void RequestBody::make_room(std::size_t more, bool route_limit_known) {
  expect_taking();
  reserve_exactly(piece_, room_for(more, route_limit_known));
}

std::size_t RequestBody::room_for(std::size_t more, bool route_limit_known) const noexcept {
  const std::size_t needed = piece_.size() + more;
  if (needed <= piece_.capacity()) return piece_.capacity();
  if (past_first_piece() && needed > kStalledBodyBytes) return std::max(needed, piece_room());
  std::size_t room = std::max(needed, 2 * piece_.capacity());
  if (route_limit_known) room = std::min(room, std::max(needed, piece_room()));
  return room;
}

// Once half of a declared body that stays in memory is in, its whole room
// is made at once: growing by doubling to the end would leave every smaller
// room behind, kept by the allocator and counted nowhere. Not sooner: the
// room is counted as held, and a body that stalls must hold no more than
// twice what it sent, whatever it declared. A body that goes to disk never
// takes more than a piece and a read.
std::size_t RequestBody::declared_room_for(std::size_t take, std::uint64_t remaining,
                                           bool route_limit_known) const noexcept {
  const std::size_t in = piece_.size() + take;
  if (const std::size_t whole = piece_.size() + static_cast<std::size_t>(remaining);
      in > piece_.capacity() && in * 2 >= whole && (whole <= first_piece_bytes_ + kBodyReadBytes || !route_limit_known)) {
    return whole;
  }
  return room_for(take, route_limit_known);
}

void RequestBody::append(std::string_view bytes) {
  expect_taking();
  piece_.append(bytes);
}

RequestBody::Took RequestBody::take(std::string_view in, Clock::time_point now) {
  expect_taking();
  // What is buffered decodes to no more than itself.
  const std::size_t piece_room =
      framing_.chunked()
          ? room_for(in.size(), framing_.route_limit_known())
          : declared_room_for(framing_.take_of(in.size()), framing_.remaining(), framing_.route_limit_known());
  // The room is counted before it is made: made first, each body of a burst
  // refused for it left a freed room of its size behind.
  if (const auto refusal = count_room(room() - piece_.capacity() + piece_room);
      refusal != host::runtime::PermitRefusal::none) {
    return {.used = 0, .next = refuse(memory_answer(refusal))};
  }
  reserve_exactly(piece_, piece_room);
  const BodyFraming::Taken taken = framing_.take(in, piece_, to_disk(), bounds_.max_head_bytes);
  Took took{.used = taken.used};
  // Its bytes keep it going only as far as its latest window goes: what
  // arrived earlier buys it no time now.
  if (taken.data > 0) {
    pace_.took(taken.data, now);
    took.paced = pace();
  }
  if (const auto refusal = count(); refusal != host::runtime::PermitRefusal::none) {
    took.next = refuse(memory_answer(refusal));
    return took;
  }
  switch (taken.outcome) {
    case BodyFraming::Outcome::bad:
      took.next = refuse(error_response(400, "Malformed chunked request body"));
      return took;
    case BodyFraming::Outcome::too_large:
      took.next = refuse_too_large();
      return took;
    case BodyFraming::Outcome::trailers_too_large:
      took.next = refuse(error_response(431, "Request Header Fields Too Large"));
      return took;
    case BodyFraming::Outcome::framing_too_large:
      took.next = refuse(error_response(
          413, "Chunked request body too large for its data: its chunk extensions, size lines and trailers may "
               "take at most " + std::to_string(bounds_.max_head_bytes) + " bytes and " +
                   std::to_string(ChunkLimits{}.framing_per_body_byte) + " for each byte of data"));
      return took;
    case BodyFraming::Outcome::more:
    case BodyFraming::Outcome::done:
      break;
  }
  took.next = after_taking(taken.outcome == BodyFraming::Outcome::done);
  return took;
}

RequestBody::Next RequestBody::refuse_too_large() const {
  const host::runtime::ShedAt at = framing_.limit_at();
  host::runtime::SheddingPoint& point = host::runtime::shedding_point(at);
  point.count_refusal();
  std::string text = std::string("Request body too large: ") +
                     (at == host::runtime::ShedAt::body_bytes ? "this server" : "this route") + " takes at most " +
                     std::to_string(framing_.limit()) + " bytes";
  if (at == host::runtime::ShedAt::keyless_body_bytes) text += " from a caller without a valid key";
  if (!point.setting().empty()) text.append(" (").append(point.setting()).append(")");
  return refuse(error_response(413, text));
}

// While a piece is being written either waits for it to return, and so does
// reading: a body's route gets it whole and in order, and it never holds
// more than the piece in flight and the next. A whole body goes to its route
// before the route's look at the head only within what a route open to
// anyone takes: a body that came with its head is no larger a request for
// having come quickly, and the look decides whether its route takes more.
RequestBody::Next RequestBody::after_taking(bool done) {
  // A chunked body is answered as soon as what came of it can never fit,
  // its end included, not only once its next piece is due: past that it
  // would wait for room that could never be its, and all it sends
  // meanwhile is for nothing. Its caller, and its route, are known once the
  // route's look at the head is in.
  if (framing_.chunked() && framing_.route_limit_known()) {
    if (std::optional<Next> never = never_fits(size())) return std::move(*never);
  }
  const bool hand_on = done && (framing_.route_limit_known() || piece_.size() <= bounds_.public_limit);
  if (!hand_on && !piece_due()) return {};
  if (writing()) {
    // The next piece fills meanwhile, as far as a piece may.
    if (!done && !next_piece_full()) return {};
    // A peer that outpaces the disk: its pieces take the larger room from
    // now on.
    wait_for_write(!done);
    return {.what = Next::Do::wait_for_write};
  }
  if (hand_on) {
    complete();
    return {.what = Next::Do::complete};
  }
  return send_due_piece();
}

std::optional<RequestBody::Next> RequestBody::never_fits(std::uint64_t bytes) const {
  const std::size_t body = budget_bytes(bytes);
  const std::size_t whole = at_most_whole(at_most_whole(body, parsed_ ? body : 0), kConnectionOwnBytes);
  if (const auto refusal = host::runtime::memory_budget().never_fits(held_.owner(), whole);
      refusal != host::runtime::PermitRefusal::none) {
    return refuse(counted_memory_answer(refusal, host::runtime::HeldFor::request_body));
  }
  return std::nullopt;
}

// For memory a body is refused at its start or not at all: one of a
// declared length at its head (admit), a chunked one (whose length nobody
// knows) as it grows, here. Past that it is never refused for memory: once
// it has arrived its route waits for room (read_back).
RequestBody::Next RequestBody::send_due_piece() {
  if (framing_.chunked()) {
    // What can never fit is told so first, before what others hold now
    // refuses it as busy: its sender would send it all again, for nothing.
    if (std::optional<Next> never = never_fits(size())) return std::move(*never);
    // Of what came, its pieces in memory are counted already, and so is the
    // room the connection reads it into, which goes before its route reads
    // it back: only the rest is weighed against what all hold. What its
    // connection holds of its own stays beside it to the end.
    if (const auto refusal = host::runtime::memory_budget().room_for_whole(
            held_.owner(), budget_bytes(size()), held_.bytes() + kBodyReadBytes, kConnectionOwnBytes);
        refusal != host::runtime::PermitRefusal::none) {
      return refuse(counted_memory_answer(refusal, host::runtime::HeldFor::request_body));
    }
  }
  return {.what = Next::Do::write_piece, .piece = send_piece()};
}

std::size_t RequestBody::read_room(std::size_t least) const noexcept {
  if (framing_.chunked()) return kBodyReadBytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(framing_.remaining(), least, kBodyReadBytes));
}

bool RequestBody::settle_in_memory() {
  give_back_spare();
  if (stalled_piece_due()) return false;
  fit_stalled_room();
  return true;
}

// Within its first piece a body goes to disk as it stands too: kept in
// memory, it held its room while whatever came after it (other bodies,
// connections' own memory) took the budget past its total. One that memory
// let in whole (no more declared than its first piece, or chunked) is
// counted already, so it is not refused there for want of a file: it stays
// in memory (PieceToDisk::may_stay). One admitted to disk at its head takes
// its file as it would once its piece filled.
RequestBody::Next RequestBody::settle() {
  if (settle_in_memory()) return {};
  Next next = past_first_piece() || admitted_to_disk()
                  ? send_due_piece()
                  : Next{.what = Next::Do::write_piece, .piece = send_piece(true)};
  if (next.what == Next::Do::write_piece) fit_stalled_room();
  return next;
}

// The first piece's and a read, or for a peer faster than the disk
// kSpoolPieceBytes.
std::size_t RequestBody::piece_room() const noexcept {
  const std::size_t first = first_piece_bytes_ + kBodyReadBytes;
  return outpaces_disk_ ? std::max(kSpoolPieceBytes, first) : first;
}

void RequestBody::fit_stalled_room() {
  if (past_first_piece() && piece_.size() <= kStalledBodyBytes &&
      piece_.capacity() > std::max(piece_.size(), std::string().capacity())) {
    std::string(piece_).swap(piece_);
  }
  count_given_back();
}

void RequestBody::give_back_spare() noexcept {
  give_back_room(spare_);
  count_given_back();
}

std::size_t RequestBody::room() const noexcept { return piece_.capacity() + writing_room_ + spare_.capacity(); }

// Counts the body's room as it fills, so bodies that stall half-sent hold
// no more than the budget; past it the body is let go and the rest of it
// is never kept.
//
// Once a piece has gone to disk it counts the piece in flight and the one
// filling: the second's room is admitted, never refused, since the body
// was let in at its start (a declared one at its head, a chunked one as
// each piece goes: admit and send_due_piece)
// and is never refused half-way.
host::runtime::PermitRefusal RequestBody::count() { return count_room(room()); }

host::runtime::PermitRefusal RequestBody::count_room(std::size_t held) {
  expect_taking();
  if (held <= held_.bytes()) {
    // A decoded body may take less room than the coded one did, and a body
    // whose write returned holds that piece's room no more.
    held_.shrink(held_.bytes() - held);
    return host::runtime::PermitRefusal::none;
  }
  if (past_first_piece()) {
    held_.grow_admitted(held - held_.bytes());
    return host::runtime::PermitRefusal::none;
  }
  const auto refusal = held_.try_grow(held - held_.bytes());
  if (refusal != host::runtime::PermitRefusal::none) let_go();
  return refusal;
}

void RequestBody::count_given_back() noexcept {
  const std::size_t held = room();
  if (held < held_.bytes()) held_.shrink(held_.bytes() - held);
}

RequestBody::PieceToDisk RequestBody::send_piece(bool may_stay) {
  expect({State::receiving});
  PieceToDisk piece{std::move(piece_), std::make_shared<host::runtime::SpoolFile>(std::move(spooled_)), may_stay};
  writing_bytes_ = piece.file->size() + piece.bytes.size();
  writing_room_ = piece.bytes.capacity();
  // The next piece is read while this one is written, into the room of the
  // piece before when there is one.
  piece_ = std::move(spare_);
  spare_ = std::string();
  state_ = State::writing;
  return piece;
}

void RequestBody::wait_for_write(bool outpaces_disk) {
  expect({State::writing});
  if (outpaces_disk) outpaces_disk_ = true;
  state_ = State::waiting_for_write;
}

bool RequestBody::piece_written(std::string room, host::runtime::SpoolFile file) {
  expect({State::writing, State::waiting_for_write});
  const bool waited = state_ == State::waiting_for_write;
  writing_bytes_ = 0;
  writing_room_ = 0;
  spooled_ = std::move(file);
  // The room it took is kept (and counted) for the next piece: a room made
  // and let go for each piece leaves the heap in shreds across many bodies.
  spare_ = std::move(room);
  state_ = State::receiving;
  return waited;
}

bool RequestBody::piece_kept(std::string piece) {
  expect({State::writing, State::waiting_for_write});
  const bool waited = state_ == State::waiting_for_write;
  writing_bytes_ = 0;
  writing_room_ = 0;
  // What came while it was away follows it.
  if (!piece_.empty()) {
    reserve_exactly(piece, piece.size() + piece_.size());
    piece.append(piece_);
  }
  piece_ = std::move(piece);
  stays_in_memory_ = true;
  state_ = State::receiving;
  // It exists, and was let in as it came: counted as it stands, never refused.
  if (const std::size_t held = room(); held > held_.bytes()) held_.grow_admitted(held - held_.bytes());
  count_given_back();
  return waited;
}

// Of a body on disk only its last piece goes on in memory, in a room its
// size and counted as such: the route's read-back of the rest is admitted
// against what the key holds, piece rooms let go not among it.
void RequestBody::complete() {
  expect({State::receiving});
  give_back_room(spare_);
  if (!spooled_) spooled_ = host::runtime::SpoolFile();
  if (spooled_ && piece_.capacity() > piece_.size()) std::string(piece_).swap(piece_);
  count_given_back();
  state_ = State::complete;
}

std::string RequestBody::hand_on() {
  expect({State::complete});
  std::string last = std::move(piece_);
  piece_ = std::string();
  state_ = State::handed_on;
  return last;
}

std::size_t RequestBody::decoding_limit() const {
  expect({State::complete});
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      framing_.limit(), std::max<std::uint64_t>(kInflateFloorBytes, size() * kMostInflateRatio)));
}

RequestBody::Coded RequestBody::to_decoder() {
  expect({State::complete});
  Coded parts(std::move(piece_), std::move(spooled_), std::move(held_));
  piece_ = std::string();
  state_ = State::decoding;
  return parts;
}

RequestBody::Next RequestBody::decoded(InflateResult result, host::runtime::PermitRefusal refusal,
                                       std::size_t growth_limit, std::string plain, host::runtime::Permit held) {
  expect({State::decoding});
  switch (result) {
    case InflateResult::ok:
      break;
    case InflateResult::refused:
      return refuse(memory_answer(refusal));
    case InflateResult::too_large:
      // Past the body's limit, or past what its coded size may expand to.
      if (growth_limit < framing_.limit()) {
        host::runtime::shedding_point(host::runtime::ShedAt::compressed_body_growth).count_refusal();
        return refuse(error_response(413, "Compressed request body expands more than " +
                                              std::to_string(kMostInflateRatio) + " times; send it uncompressed"));
      }
      return refuse_too_large();
    case InflateResult::bad:
      return refuse(error_response(400, "Malformed compressed request body"));
  }
  piece_ = std::move(plain);
  held_ = std::move(held);
  state_ = State::complete;
  return {.what = Next::Do::complete};
}

host::runtime::PermitRefusal RequestBody::read_back(std::string& last_piece, ParseRoom& parse_room) {
  expect({State::handed_on});
  return read_back_into(std::move(spooled_), held_, last_piece, parse_room);
}

RequestBody::Coded::Coded(std::string last_piece, host::runtime::SpoolFile spooled, host::runtime::Permit held)
    : bytes_(std::move(last_piece)), spooled_(std::move(spooled)), held_(std::move(held)), coded_room_(held_.bytes()) {}

host::runtime::PermitRefusal RequestBody::Coded::gather(ParseRoom& parse_room) {
  if (!spooled_) return host::runtime::PermitRefusal::none;
  const auto on_disk = static_cast<std::size_t>(spooled_.size());
  const auto refusal = read_back_into(std::move(spooled_), held_, bytes_, parse_room);
  if (refusal == host::runtime::PermitRefusal::none) coded_room_ += on_disk;
  return refusal;
}

void RequestBody::Coded::decoded(bool ok, std::string& plain) noexcept {
  give_back_room(bytes_);
  held_.shrink(std::exchange(coded_room_, 0));
  if (!ok) {
    give_back_room(plain);
    held_.release();
  }
}

void RequestBody::let_go() noexcept {
  give_back_room(piece_);
  give_back_room(spare_);
  spooled_ = host::runtime::SpoolFile();
  held_.release();
  writing_bytes_ = 0;
  writing_room_ = 0;
  outpaces_disk_ = false;
  stays_in_memory_ = false;
  parsed_ = false;
  framing_.reset();
  pace_ = BodyPace();
  state_ = State::let_go;
}

void RequestBody::expect(std::initializer_list<State> from) const {
  if (std::find(from.begin(), from.end(), state_) != from.end()) return;
  std::string due;
  for (const State state : from) due += std::string(due.empty() ? "" : " or ") + state_name(state);
  throw std::logic_error(std::string("a request body ") + state_name(state_) + " where one " + due + " was due");
}

}  // namespace vesk::web::http_transport
