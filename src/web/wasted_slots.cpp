#include "web/wasted_slots.hpp"

#include "web/trusted_proxies.hpp"

#include <iterator>

namespace vesk::web {

void WastedSlots::wasted(std::string_view address, Clock::time_point now) {
  remember(addresses_, addresses_swept_, address_share_key(address), now);
  remember(networks_, networks_swept_, address_network_key(address), now);
}

bool WastedSlots::lately(std::string_view address, Clock::time_point now) const {
  if (addresses_.empty() && networks_.empty()) return false;  // the usual case: no key made
  return within(addresses_, address_share_key(address), now) || within(networks_, address_network_key(address), now);
}

void WastedSlots::remember(Until& until, Clock::time_point& swept, std::string key, Clock::time_point now) {
  if (until.size() >= kMostRemembered && !until.contains(key)) {
    // Swept at most once a second: a full map is looked through whole.
    if (now < swept + std::chrono::seconds(1)) return;
    swept = now;
    for (auto it = until.begin(); it != until.end();) it = it->second <= now ? until.erase(it) : std::next(it);
    if (until.size() >= kMostRemembered) return;
  }
  until.insert_or_assign(std::move(key), now + kRemembered);
}

bool WastedSlots::within(const Until& until, const std::string& key, Clock::time_point now) {
  const auto found = until.find(key);
  return found != until.end() && found->second > now;
}

}  // namespace vesk::web
