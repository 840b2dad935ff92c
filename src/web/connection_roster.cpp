#include "web/connection_roster.hpp"

#include <mutex>

namespace vesk::web::http_transport {

ConnectionRoster::~ConnectionRoster() {
  // Every connection forgets its place before it goes; unlinked here all the
  // same, so no hook is left pointing into a list that is gone.
  std::lock_guard lock(mutex_);
  idle_.clear();
  bodies_.clear();
}

void ConnectionRoster::waits_for_head(RosterPlace& place) { enter(place, RosterPlace::Waits::head); }

void ConnectionRoster::waits_for_body(RosterPlace& place) { enter(place, RosterPlace::Waits::body); }

void ConnectionRoster::enter(RosterPlace& place, RosterPlace::Waits waits) {
  std::lock_guard lock(mutex_);
  if (place.picked_) return;
  leave(place);
  place.waits_ = waits;
  (waits == RosterPlace::Waits::head ? idle_ : bodies_).push_back(place);
}

void ConnectionRoster::leave(RosterPlace& place) {
  switch (place.waits_) {
    case RosterPlace::Waits::head: idle_.erase(idle_.iterator_to(place)); break;
    case RosterPlace::Waits::body: bodies_.erase(bodies_.iterator_to(place)); break;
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
  const Clock::rep due = now.time_since_epoch().count();
  for (std::size_t looked = 0; looked < kMostBodiesLookedAt && !bodies_.empty(); ++looked) {
    RosterPlace& place = bodies_.front();
    if (place.on_pace_until_.load(std::memory_order_relaxed) < due) {
      if (auto connection = take(place)) return {std::move(connection), false};
      continue;
    }
    bodies_.pop_front();
    bodies_.push_back(place);
  }
  return {};
}

}  // namespace vesk::web::http_transport
