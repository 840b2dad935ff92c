#pragma once
// The addresses and networks that wasted a connection slot lately: one the
// listener closed behind its pace to make room, one of them it closed to
// make room while it waited for a request, or one whose head or body time
// ran out before its request was whole. At the cap their connections are
// judged without the grace a new connection's paces give, so that a peer
// re-opening every connection the server closes cannot keep its slots
// young, and those are the first to make room; a network that wasted
// nothing keeps that grace. Not locked: its owner (the connection roster)
// holds its lock around every call.

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::web {

class WastedSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a slot wasted costs its address and network their grace.
  static constexpr std::chrono::seconds kRemembered{60};
  // Addresses, and networks, remembered at most. Past it the one that
  // wasted a slot least lately is forgotten for the newest: networks that
  // waste a slot now and then to fill the memory cannot keep others from
  // being remembered, and what is forgotten first is what matters least
  // (gone by its time first, if its time is up).
  static constexpr std::size_t kMostRemembered = 16384;

  // Tests give a smaller bound.
  explicit WastedSlots(std::size_t most_remembered = kMostRemembered) : most_(most_remembered) {}

  // The peer at `address` (as the socket gives it) wasted a slot at `now`.
  void wasted(std::string_view address, Clock::time_point now);
  // Whether that address or its network (IPv4 /24, IPv6 /48) wasted one
  // within kRemembered of `now`.
  [[nodiscard]] bool lately(std::string_view address, Clock::time_point now) const;

 private:
  // Keys by when each last wasted a slot, the least lately first: renewing
  // one moves it to the back, and the front is what goes when the bound is
  // met, each in constant time. Wastes come in the order of their times
  // (give or take the moment between two threads reading the clock), so the
  // front is also the first whose time is up.
  class Remembered {
   public:
    void remember(std::string key, Clock::time_point now, std::size_t most);
    [[nodiscard]] bool within(const std::string& key, Clock::time_point now) const;
    [[nodiscard]] bool empty() const noexcept { return until_.empty(); }

   private:
    struct Entry {
      std::string key;
      Clock::time_point until;
    };
    std::list<Entry> order_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> until_;  // keys viewing into order_
  };

  std::size_t most_;
  // By address_share_key and by address_network_key.
  Remembered addresses_;
  Remembered networks_;
};

}  // namespace vesk::web
