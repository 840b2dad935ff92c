#include "web/connection_roster.hpp"

#include "web/brief_lock.hpp"
#include "web/peer_acknowledged.hpp"
#include "web/trusted_proxies.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

namespace vesk::web::http_transport {

std::uint64_t RosterPlace::answer_starts(Clock::time_point now) noexcept {
  const std::uint64_t handed = body_handed();
  // Without the kernel's word, all handed counts as acknowledged: nothing
  // earlier then buys the answer time, and no pace goes on from before.
  const std::uint64_t acknowledged = body_acknowledged().value_or(handed);
  reader_pace_.start(now, acknowledged, handed);
  on_pace_until(reader_pace_.on_pace_until());
  return acknowledged;
}

RosterPlace::Clock::time_point RosterPlace::published_pace() const noexcept {
  return Clock::time_point{Clock::duration(on_pace_until_.load(std::memory_order_relaxed))};
}

std::optional<std::uint64_t> RosterPlace::body_acknowledged() const noexcept {
  if (socket_ < 0) return std::nullopt;
  // Read in the order opposite to the sender's writes (all bytes, then the
  // body's of them), and the kernel's count last: never more body than the
  // bytes read stand for, so the estimate is never above the truth.
  const std::uint64_t body = body_written_.load(std::memory_order_acquire);
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  const std::optional<std::uint64_t> acknowledged = peer_acknowledged_bytes(socket_);
  if (!acknowledged) return std::nullopt;
  const std::uint64_t unacknowledged = written > *acknowledged ? written - *acknowledged : 0;
  return body > unacknowledged ? body - unacknowledged : 0;
}

std::size_t unread_in(int socket) noexcept {
  int unread = 0;
  if (socket < 0 || ::ioctl(socket, FIONREAD, &unread) != 0 || unread < 0) return 0;
  return static_cast<std::size_t>(unread);
}

RosterPlace::Clock::rep RosterPlace::judged_until() const noexcept {
  const Clock::rep until = on_pace_until_.load(std::memory_order_relaxed);
  if (!graceless_) return until;
  return until - std::chrono::duration_cast<Clock::duration>(BodyPace::kBehindPaceGrace).count();
}

ConnectionRoster::~ConnectionRoster() {
  // Every connection forgets its place before it goes; unlinked here all the
  // same, so no hook is left pointing into a list that is gone.
  BriefLock lock(mutex_);
  idle_graceless_.clear();
  idle_.clear();
  idle_keyed_.clear();
  on_peer_.clear();
  trials_.clear();
  heading_.clear();
  lingering_.clear();
  for (auto& [network, places] : with_grace_) places.clear();
}

void ConnectionRoster::comes_from(RosterPlace& place, std::string_view address, Clock::time_point now) {
  std::string network = address_network_key(address);
  BriefLock lock(mutex_);
  if (place.graceless_ || place.network_hook_.is_linked()) return;
  if (wasted_.lately(address, now)) {
    lose_grace(place);
    return;
  }
  place.network_ = std::move(network);
  with_grace_[place.network_].push_back(place);
}

void ConnectionRoster::slot_wasted(std::string_view address, Clock::time_point now) {
  std::string network = address_network_key(address);
  BriefLock lock(mutex_);
  wasted_.wasted(address, now);
  // Each place loses its grace once in its life: what this costs a network
  // its connections paid when they came.
  const auto found = with_grace_.find(network);
  if (found == with_grace_.end()) return;
  found->second.clear_and_dispose([this](RosterPlace* place) VESK_REQUIRES(mutex_) { lose_grace(*place); });
  with_grace_.erase(found);
}

void ConnectionRoster::lose_grace(RosterPlace& place) {
  if (place.graceless_) return;
  const RosterPlace::Waits waits = place.waits_;
  const bool reads = place.reads_;
  leave(place);
  place.graceless_ = true;
  join(place, waits, reads);
}

void ConnectionRoster::waits_for_request(RosterPlace& place) { enter(place, RosterPlace::Waits::request, false); }

void ConnectionRoster::waits_on_peer(RosterPlace& place) { enter(place, RosterPlace::Waits::peer, false); }

void ConnectionRoster::waits_on_reader(RosterPlace& place) { enter(place, RosterPlace::Waits::peer, true); }

void ConnectionRoster::enter(RosterPlace& place, RosterPlace::Waits waits, bool reads) {
  BriefLock lock(mutex_);
  if (place.picked_ || place.on_trial_) return;
  leave(place);
  join(place, waits, reads);
}

void ConnectionRoster::join(RosterPlace& place, RosterPlace::Waits waits, bool reads) {
  place.waits_ = waits;
  place.reads_ = reads;
  switch (waits) {
    case RosterPlace::Waits::request:
      place.idle_since_ = Clock::now();
      idle_of(place).push_back(place);
      break;
    case RosterPlace::Waits::peer:
      place.key_ = place.judged_until();
      on_peer_.insert(place);
      break;
    case RosterPlace::Waits::nothing: break;
  }
}

void ConnectionRoster::leave(RosterPlace& place) {
  switch (place.waits_) {
    case RosterPlace::Waits::request: {
      Idle& idle = idle_of(place);
      idle.erase(idle.iterator_to(place));
      break;
    }
    case RosterPlace::Waits::peer: on_peer_.erase(on_peer_.iterator_to(place)); break;
    case RosterPlace::Waits::nothing: break;
  }
  place.waits_ = RosterPlace::Waits::nothing;
  place.reads_ = false;
}

bool ConnectionRoster::wait_over(RosterPlace& place) {
  BriefLock lock(mutex_);
  leave(place);
  return !place.picked_;
}

bool ConnectionRoster::forget(RosterPlace& place) noexcept {
  BriefLock lock(mutex_);
  leave(place);
  leave_away(place);
  if (place.network_hook_.is_linked()) {
    const auto found = with_grace_.find(place.network_);
    found->second.erase(found->second.iterator_to(place));
    if (found->second.empty()) with_grace_.erase(found);
  }
  return place.picked_;
}

ConnectionRoster::Clock::time_point ConnectionRoster::reader_acknowledged(RosterPlace& place,
                                                                          std::uint64_t acknowledged,
                                                                          Clock::time_point now) {
  BriefLock lock(mutex_);
  credit_reader(place, acknowledged, now);
  // Waiting, it takes its new place in the index at once.
  if (place.waits_ == RosterPlace::Waits::peer) place_again(place);
  return place.reader_pace_.reading_until();
}

void ConnectionRoster::look_at_reader(RosterPlace& place, Clock::time_point now) {
  if (const std::optional<std::uint64_t> acknowledged = place.body_acknowledged()) {
    credit_reader(place, *acknowledged, now);
  }
}

void ConnectionRoster::credit_reader(RosterPlace& place, std::uint64_t acknowledged, Clock::time_point now) {
  place.reader_pace_.acknowledged(acknowledged, now);
  place.on_pace_until(place.reader_pace_.on_pace_until());
}

void ConnectionRoster::place_again(RosterPlace& place) {
  on_peer_.erase(on_peer_.iterator_to(place));
  place.key_ = place.judged_until();
  on_peer_.insert(place);
}

std::shared_ptr<Connection> ConnectionRoster::take(RosterPlace& place) {
  leave(place);
  std::shared_ptr<Connection> connection = place.connection_.lock();
  if (connection) place.picked_ = true;
  return connection;
}

void ConnectionRoster::keyed(RosterPlace& place) noexcept {
  BriefLock lock(mutex_);
  if (place.keyed_) return;
  // Waiting for a request already, it moves to the list of its kind.
  const bool idle = place.waits_ == RosterPlace::Waits::request;
  if (idle) leave(place);
  place.keyed_ = true;
  if (idle) join(place, RosterPlace::Waits::request, false);
}

ConnectionRoster::Idle& ConnectionRoster::idle_of(const RosterPlace& place) {
  if (place.keyed_) return idle_keyed_;
  return place.graceless_ ? idle_graceless_ : idle_;
}

ConnectionRoster::Picked ConnectionRoster::keyed_idle(Clock::time_point now) {
  if (Picked idle = long_idle_in(idle_keyed_, now, true); idle.connection) return idle;
  return young_idle_in(idle_keyed_).value_or(Picked{});
}

void ConnectionRoster::on_trial(RosterPlace& place) {
  BriefLock lock(mutex_);
  place.on_trial_ = true;
  leave_away(place);
  join_away(place, RosterPlace::Away::trial);
}

void ConnectionRoster::trial_head_in(RosterPlace& place) {
  BriefLock lock(mutex_);
  leave_away(place);
}

void ConnectionRoster::lingers_turned_away(RosterPlace& place) {
  BriefLock lock(mutex_);
  if (place.away_in_ == RosterPlace::Away::lingering || place.away_in_ == RosterPlace::Away::left) return;
  leave_away(place);
  join_away(place, RosterPlace::Away::lingering);
}

void ConnectionRoster::trial_head_started(RosterPlace& place) {
  BriefLock lock(mutex_);
  if (place.away_in_ != RosterPlace::Away::trial) return;
  leave_away(place);
  join_away(place, RosterPlace::Away::heading);
}

ConnectionRoster::Away& ConnectionRoster::away_list(RosterPlace::Away in) {
  switch (in) {
    case RosterPlace::Away::trial: return trials_;
    case RosterPlace::Away::heading: return heading_;
    case RosterPlace::Away::none:
    case RosterPlace::Away::left:
    case RosterPlace::Away::lingering: break;
  }
  return lingering_;
}

void ConnectionRoster::join_away(RosterPlace& place, RosterPlace::Away in) {
  away_list(in).push_back(place);
  place.away_in_ = in;
}

void ConnectionRoster::leave_for_good(RosterPlace& place) {
  leave_away(place);
  place.away_in_ = RosterPlace::Away::left;
}

void ConnectionRoster::leave_away(RosterPlace& place) {
  if (place.away_in_ == RosterPlace::Away::none || place.away_in_ == RosterPlace::Away::left) return;
  Away& away = away_list(place.away_in_);
  away.erase(away.iterator_to(place));
  place.away_in_ = RosterPlace::Away::none;
}

RosterPlace* ConnectionRoster::sent_least_on_trial(std::size_t brought) {
  // Each look is a question to the kernel under the lock every accept takes:
  // a few are looked at, the longest there first.
  RosterPlace* least = nullptr;
  std::size_t least_unread = 0;
  std::size_t looked = 0;
  for (auto it = trials_.begin(); it != trials_.end() && looked < kMostIdleLooked; ++it, ++looked) {
    const std::size_t unread = it->unread();
    // Its peer sent as much as the newcomer's: perhaps a whole request a
    // busy socket share has yet to read.
    if (unread > 0 && unread >= brought) continue;
    if (least == nullptr || unread < least_unread) {
      least = &*it;
      least_unread = unread;
    }
    if (unread == 0) break;
  }
  return least;
}

std::shared_ptr<Connection> ConnectionRoster::leaving_away_room(bool trial, std::size_t brought) {
  BriefLock lock(mutex_);
  // A head that began to come and never ended brings least; one of which
  // nothing came yet may be a whole request the socket share has yet to
  // read.
  const std::array<Away*, 3> order{trial ? &heading_ : &lingering_, trial ? &trials_ : &heading_,
                                   trial ? nullptr : &trials_};
  for (Away* away : order) {
    if (away == &trials_) {
      while (RosterPlace* place = sent_least_on_trial(brought)) {
        leave_for_good(*place);
        if (auto connection = place->connection_.lock()) return connection;
      }
      continue;
    }
    while (away != nullptr && !away->empty()) {
      RosterPlace& place = away->front();
      leave_for_good(place);
      // One whose connection is going anyway leaves no room to take.
      if (auto connection = place.connection_.lock()) return connection;
    }
  }
  return nullptr;
}

void ConnectionRoster::admitted(RosterPlace& place) {
  BriefLock lock(mutex_);
  leave_away(place);
  place.on_trial_ = false;
}

ConnectionRoster::Picked ConnectionRoster::pick_keyless(Clock::time_point now) {
  BriefLock lock(mutex_);
  // Waiting for a request, a marked network's first; but one whose request
  // came unread, of a network that wasted nothing.
  std::size_t looked = 0;
  for (Idle* idle : {&idle_graceless_, &idle_}) {
    for (RosterPlace& place : *idle) {
      if (++looked > kMostLookedForKeyless) break;
      if (place.keyed_ || (idle == &idle_ && place.bytes_unread())) continue;
      // Taken out of its list: the loop goes no further either way.
      if (auto connection = take(place)) return {std::move(connection), true, false};
      return {};
    }
  }
  // Waiting on its peer: the furthest behind of the first looked at (those
  // furthest behind when last looked at), each reader looked at again.
  RosterPlace* furthest = nullptr;
  looked = 0;
  for (RosterPlace& place : on_peer_) {
    if (++looked > kMostLookedForKeyless) break;
    if (place.keyed_) continue;
    if (place.reads_) look_at_reader(place, now);
    if (!furthest || place.judged_until() < furthest->judged_until()) furthest = &place;
  }
  if (!furthest) return {};
  return {take(*furthest), false, false};
}

ConnectionRoster::Picked ConnectionRoster::long_idle(Clock::time_point now) {
  for (Idle* idle : {&idle_graceless_, &idle_}) {
    if (Picked picked = long_idle_in(*idle, now, true); picked.connection) return picked;
  }
  return {};
}

ConnectionRoster::Picked ConnectionRoster::long_idle_in(Idle& idle, Clock::time_point now, bool tell) {
  // Each list is in the order its places began to wait, the longest first:
  // of its first few, one that has waited kLongIdle with nothing unread.
  std::size_t looked = 0;
  for (auto it = idle.begin(); it != idle.end() && looked < kMostIdleLooked; ++it, ++looked) {
    RosterPlace& place = *it;
    // So have the rest.
    if ((now - place.idle_since_).count() < long_idle_after.load(std::memory_order_relaxed)) break;
    if (place.bytes_unread()) continue;
    if (tell) place.told_to_come_back_.store(true, std::memory_order_release);
    // Taken out of its list: the loop goes no further either way.
    if (auto connection = take(place)) return {std::move(connection), true, &idle == &idle_graceless_, tell};
    return {};
  }
  return {};
}

ConnectionRoster::Picked ConnectionRoster::young_idle() {
  for (Idle* idle : {&idle_graceless_, &idle_}) {
    if (auto picked = young_idle_in(*idle)) return std::move(*picked);
  }
  return {};
}

std::optional<ConnectionRoster::Picked> ConnectionRoster::young_idle_in(Idle& idle) {
  std::size_t looked = 0;
  for (auto it = idle.begin(); it != idle.end() && looked < kMostIdleLooked; ++it, ++looked) {
    RosterPlace& place = *it;
    if (place.bytes_unread()) continue;
    place.told_to_come_back_.store(true, std::memory_order_release);
    // Taken out of its list: the look goes no further either way.
    if (auto connection = take(place)) return Picked{std::move(connection), true, false, true};
    return Picked{};
  }
  return std::nullopt;
}

bool ConnectionRoster::wasted_lately(std::string_view address, Clock::time_point now) const {
  BriefLock lock(mutex_);
  return wasted_.lately(address, now);
}

ConnectionRoster::Picked ConnectionRoster::pick(Clock::time_point now, Among among) {
  BriefLock lock(mutex_);
  if (among == Among::idle || among == Among::settled) {
    if (Picked idle = long_idle(now); idle.connection) return idle;
    if (among == Among::settled) {
      const Clock::rep due = now.time_since_epoch().count() + pick_looks_ahead.load(std::memory_order_relaxed);
      std::size_t looked_again = 0;
      for (const bool graceless : {true, false}) {
        auto connection = furthest_behind(graceless, now, due, looked_again);
        if (connection) return {std::move(connection), false, true};
      }
    }
    if (Picked young = young_idle(); young.connection) return young;
    // A verified key's kept-alive connection makes room for a verified
    // key's work only: work no check verified is refused instead.
    return among == Among::settled ? keyed_idle(now) : Picked{};
  }
  // One of an address or network that wasted a slot lately, waiting for a
  // request, first, whether or not its request came unread: when such
  // networks re-open connections faster than the shares read them, their
  // newest are what makes room, not a kept-alive connection of another.
  while (!idle_graceless_.empty()) {
    if (auto connection = take(idle_graceless_.front())) return {std::move(connection), true, true};
  }
  const Clock::rep due = now.time_since_epoch().count() + pick_looks_ahead.load(std::memory_order_relaxed);
  std::size_t looked_again = 0;
  // Then of those the one furthest behind even its pace without the grace:
  // a network that keeps wasting slots brings less than one that wasted
  // none, however long the latter's connection has waited between requests.
  if (auto connection = furthest_behind(true, now, due, looked_again)) return {std::move(connection), false, true};
  if (among == Among::marked) return {};
  // Then one that has waited a while for a request: one whose request came
  // while its socket share was too busy to read it is not idle, nor is a
  // kept-alive connection between its caller's requests, nor one just made
  // whose request is on its way; each pick looks at a few, since each is a
  // question to the kernel under the lock every accept takes.
  if (Picked idle = long_idle_in(idle_, now, false); idle.connection) return idle;
  if (auto connection = furthest_behind(false, now, due, looked_again)) return {std::move(connection), false, true};
  // Never a verified key's kept-alive connection for a newcomer, who has no
  // key verified yet: its next request may be on its way, and losing it
  // would cost a caller the server knows for one it does not. The newcomer
  // is answered instead (on trial, or 503); a newcomer whose key its check
  // verifies takes the slot of a connection without one (pick_keyless).
  return {};
}

std::shared_ptr<Connection> ConnectionRoster::furthest_behind(bool graceless, Clock::time_point now, Clock::rep due,
                                                              std::size_t& looked_again) {
  const KeyOf::type from{!graceless, std::numeric_limits<Clock::rep>::min()};
  // The first in its part of the index was on its pace until the earliest
  // time of all when last looked at; since then its pace can only have
  // moved later (its reader acknowledged more). Looked at again, it is
  // picked when it stays first and behind; else it takes its new place and
  // the next first is looked at.
  while (looked_again < kMostLookedAgain) {
    const auto first = on_peer_.lower_bound(from);
    if (first == on_peer_.end() || first->graceless_ != graceless || first->key_ >= due) return nullptr;
    RosterPlace& place = *first;
    if (place.reads_) look_at_reader(place, now);
    if (place.judged_until() > place.key_) {
      place_again(place);
      ++looked_again;
      continue;
    }
    if (auto connection = take(place)) return connection;
  }
  return nullptr;
}

}  // namespace vesk::web::http_transport
