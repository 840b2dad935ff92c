#include "web/wasted_slots.hpp"

#include "web/trusted_proxies.hpp"

#include <iterator>

namespace vesk::web {

void WastedSlots::wasted(std::string_view address, Clock::time_point now) {
  addresses_.remember(address_share_key(address), now, most_);
  networks_.remember(address_network_key(address), now, most_);
}

bool WastedSlots::lately(std::string_view address, Clock::time_point now) const {
  if (addresses_.empty() && networks_.empty()) return false;  // the usual case: no key made
  return addresses_.within(address_share_key(address), now) || networks_.within(address_network_key(address), now);
}

void WastedSlots::Remembered::remember(std::string key, Clock::time_point now, std::size_t most) {
  const Clock::time_point until = now + kRemembered;
  if (const auto found = until_.find(key); found != until_.end()) {
    found->second->until = until;
    order_.splice(order_.end(), order_, found->second);
    return;
  }
  // Those whose time is up go first, a few a call, so an idle server's
  // memory empties as the wastes stop; then, at the bound, the least lately.
  for (int swept = 0; swept < 2 && !order_.empty() && order_.front().until <= now; ++swept) {
    until_.erase(order_.front().key);
    order_.pop_front();
  }
  if (most == 0) return;
  if (until_.size() >= most) {
    until_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{std::move(key), until});
  // The view is of the list's own string, which never moves while it is there.
  until_.emplace(order_.back().key, std::prev(order_.end()));
}

bool WastedSlots::Remembered::within(const std::string& key, Clock::time_point now) const {
  const auto found = until_.find(key);
  return found != until_.end() && found->second->until > now;
}

}  // namespace vesk::web
