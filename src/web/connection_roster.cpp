#include "web/connection_roster.hpp"

#include <mutex>

namespace vesk::web::http_transport {

ConnectionRoster::~ConnectionRoster() {
  // Every connection forgets its place before it goes; unlinked here all the
  // same, so no hook is left pointing into a list that is gone.
  std::lock_guard lock(mutex_);
  idle_.clear();
  on_peer_.clear();
}

void ConnectionRoster::waits_for_request(RosterPlace& place) { enter(place, RosterPlace::Waits::request); }

void ConnectionRoster::waits_on_peer(RosterPlace& place) { enter(place, RosterPlace::Waits::peer); }

void ConnectionRoster::enter(RosterPlace& place, RosterPlace::Waits waits) {
  std::lock_guard lock(mutex_);
  if (place.picked_) return;
  leave(place);
  place.waits_ = waits;
  (waits == RosterPlace::Waits::request ? idle_ : on_peer_).push_back(place);
}

void ConnectionRoster::leave(RosterPlace& place) {
  switch (place.waits_) {
    case RosterPlace::Waits::request: idle_.erase(idle_.iterator_to(place)); break;
    case RosterPlace::Waits::peer: on_peer_.erase(on_peer_.iterator_to(place)); break;
    case RosterPlace::Waits::nothing: break;
  }
  place.waits_ = RosterPlace::Waits::nothing;
}

bool ConnectionRoster::wait_over(RosterPlace& place) {
  std::lock_guard lock(mutex_);
  leave(place);
  return !place.picked_;
}

bool ConnectionRoster::forget(RosterPlace& place) noexcept {
  std::lock_guard lock(mutex_);
  leave(place);
  return place.picked_;
}

ConnectionRoster::Picked ConnectionRoster::pick(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A place whose connection is already going (its last owner let go, and
  // it has yet to forget its place) is passed over: it frees its room anyway.
  const auto take = [this](RosterPlace& place) VESK_REQUIRES(mutex_) {
    leave(place);
    std::shared_ptr<Connection> connection = place.connection_.lock();
    if (connection) place.picked_ = true;
    return connection;
  };
  while (!idle_.empty()) {
    if (auto connection = take(idle_.front())) return {std::move(connection), true};
  }
  const Clock::rep due = now.time_since_epoch().count() + pick_looks_ahead.load(std::memory_order_relaxed);
  for (;;) {
    // Of the first looked at, the one furthest behind; all of them go to the
    // back for the next pick.
    RosterPlace* furthest = nullptr;
    Clock::rep furthest_until = due;
    auto looked_to = on_peer_.begin();
    std::size_t looked = 0;
    for (; looked < kMostLookedAt && looked_to != on_peer_.end(); ++looked, ++looked_to) {
      const Clock::rep until = looked_to->on_pace_until_.load(std::memory_order_relaxed);
      if (until < furthest_until) {
        furthest = &*looked_to;
        furthest_until = until;
      }
    }
    on_peer_.splice(on_peer_.end(), on_peer_, on_peer_.begin(), looked_to, looked);
    if (furthest == nullptr) return {};
    if (auto connection = take(*furthest)) return {std::move(connection), false};
  }
}

}  // namespace vesk::web::http_transport
