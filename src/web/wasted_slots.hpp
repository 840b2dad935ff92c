#pragma once
// The addresses and networks that wasted a connection slot lately: one the
// listener closed behind its pace to make room, one of them it closed to
// make room while it waited for a request, or one whose head or body time
// ran out before its request was whole. At the cap their next
// connections are judged without the grace a new connection's paces give,
// so that a peer re-opening every connection the server closes cannot keep
// its slots young, and those are the first to make room; a network that
// wasted nothing keeps that grace. Not locked: the listener and its
// connections hold their shared mutex around every call.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::web {

class WastedSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a slot wasted costs its address and network their grace.
  static constexpr std::chrono::seconds kRemembered{60};
  // Addresses, and networks, remembered at most: past it the ones whose
  // time is up are forgotten, and while none is, no more are added (the
  // ones remembered already are the ones wasting).
  static constexpr std::size_t kMostRemembered = 16384;

  // The peer at `address` (as the socket gives it) wasted a slot at `now`.
  void wasted(std::string_view address, Clock::time_point now);
  // Whether that address or its network (IPv4 /24, IPv6 /48) wasted one
  // within kRemembered of `now`.
  [[nodiscard]] bool lately(std::string_view address, Clock::time_point now) const;

 private:
  using Until = std::unordered_map<std::string, Clock::time_point>;
  static void remember(Until& until, Clock::time_point& swept, std::string key, Clock::time_point now);
  [[nodiscard]] static bool within(const Until& until, const std::string& key, Clock::time_point now);

  // By address_share_key and by address_network_key: until when each is remembered.
  Until addresses_;
  Until networks_;
  // When each was last swept of those whose time is up.
  Clock::time_point addresses_swept_{};
  Clock::time_point networks_swept_{};
};

}  // namespace vesk::web
