#pragma once
// The connections that bring least, from which the listener closes one when
// every connection is taken and another comes, as servers under a connection
// limit reuse idle ones: first those waiting for a request none of which has
// come (kept alive between requests, or new before their first byte), the
// longest waiting first; then, of those waiting on their peer to move what
// they move (the rest of a head, a body's bytes, an answer's reader), the one
// furthest behind its pace (BodyPace::on_pace_until, ReaderPace). One on its
// pace is never picked, and a connection doing anything else (a route
// running, a head being checked, a body's piece on its way to disk) is in no
// list. Private to the HTTP transport.

#include "host/runtime/mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace vesk::web::http_transport {

class Connection;

// How far past the time it is given a pick judges who is behind its pace:
// nothing in a server. Only tests set it, to see at once who will be behind
// later rather than wait for it (a reader's first bunch keeps it on its pace
// for minutes).
inline std::atomic<std::chrono::steady_clock::rep> pick_looks_ahead{0};

// One connection's place in the roster. What it holds is the roster's,
// touched under the roster's lock, but for the time what it moves is on its
// pace until, which the connection publishes as its bytes move.
class RosterPlace {
 public:
  using Clock = std::chrono::steady_clock;

  RosterPlace() = default;
  RosterPlace(const RosterPlace&) = delete;
  RosterPlace& operator=(const RosterPlace&) = delete;

  // The connection this place is of, for the listener to close it; set
  // before it first waits.
  void belongs_to(std::weak_ptr<Connection> connection) { connection_ = std::move(connection); }
  // What the connection's peer moved of what it moves now (a head, a body,
  // an answer) keeps it on its pace until `until`.
  void on_pace_until(Clock::time_point until) noexcept {
    on_pace_until_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  friend class ConnectionRoster;
  enum class Waits : unsigned char { nothing, request, peer };

  boost::intrusive::list_member_hook<> hook_;
  Waits waits_ = Waits::nothing;
  bool picked_ = false;  // the listener picked it to close: it never waits in a list again
  std::weak_ptr<Connection> connection_;
  std::atomic<Clock::rep> on_pace_until_{0};
};

class ConnectionRoster {
 public:
  using Clock = RosterPlace::Clock;

  // A connection picked to close, and what it was doing.
  struct Picked {
    std::shared_ptr<Connection> connection;
    bool was_idle = false;  // waiting for a request; else the furthest behind its pace
  };

  ConnectionRoster() = default;
  ~ConnectionRoster();
  ConnectionRoster(const ConnectionRoster&) = delete;
  ConnectionRoster& operator=(const ConnectionRoster&) = delete;

  // The connection of `place` waits for a request none of which has come,
  // or for its peer to move more of what it moves, on its pace until the
  // time it published last. Nothing when it was picked already.
  void waits_for_request(RosterPlace& place) VESK_EXCLUDES(mutex_);
  void waits_on_peer(RosterPlace& place) VESK_EXCLUDES(mutex_);
  // Its wait is over: bytes came. False when the listener picked it first:
  // its close is on its way, and it reads nothing more.
  [[nodiscard]] bool wait_over(RosterPlace& place) VESK_EXCLUDES(mutex_);
  // The connection closes: out of the roster for good. Whether the listener
  // had picked it.
  bool forget(RosterPlace& place) noexcept VESK_EXCLUDES(mutex_);

  // Picks the connection that brings least at `now`, to close so another can
  // take its place: from then on it waits in no list and its wait_over() is
  // false, so it goes whatever it was about to do. Null when every connection
  // brings more than that: none waits for a request, and every one waiting
  // on its peer is on its pace.
  [[nodiscard]] Picked pick(Clock::time_point now) VESK_EXCLUDES(mutex_);

 private:
  using Waiting = boost::intrusive::list<
      RosterPlace, boost::intrusive::member_hook<RosterPlace, boost::intrusive::list_member_hook<>, &RosterPlace::hook_>>;

  // Connections waiting on their peer looked at for one pick at most, the
  // furthest behind of them picked: those looked at go to the back, so the
  // next pick looks at others first. A bound, so a pick under the lock
  // every accept takes stays short however many wait.
  static constexpr std::size_t kMostLookedAt = 64;

  void enter(RosterPlace& place, RosterPlace::Waits waits) VESK_EXCLUDES(mutex_);
  void leave(RosterPlace& place) VESK_REQUIRES(mutex_);

  host::runtime::ThreadMutex mutex_;
  Waiting idle_ VESK_GUARDED_BY(mutex_);     // the longest waiting first
  Waiting on_peer_ VESK_GUARDED_BY(mutex_);  // waiting on their peer, the longest since looked at first
};

}  // namespace vesk::web::http_transport
