#pragma once
// The open connections of each peer, for the listener's per-peer cap. A peer
// is counted by the key the unverified memory pool splits callers by
// (address_share_key): an IPv4-mapped IPv6 address as its IPv4 address, an
// IPv6 address by its /64, the least one host is given. Counting the address
// text instead would let one IPv6 host open the cap's worth of connections
// from each address of its network. Each peer's network (address_network_key)
// is counted too, for the part of a room kept for networks holding little of
// it (room_for_network). Not locked: the listener and its connections hold
// their shared mutex around every call.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::web {

// A room whose last `kept` places go only to a network holding fewer than
// `kept` of it: how much of it a newcomer of a network holding
// `network_holds` may fill. One network filling the rest, from however many
// of its addresses, leaves the kept places to the others.
[[nodiscard]] constexpr std::size_t room_for_network(std::size_t room, std::size_t kept,
                                                     std::size_t network_holds) noexcept {
  return network_holds < kept ? room : room - kept;
}

class PeerConnections {
 public:
  // Connections open now from the peer at `address` (as the socket gives it).
  [[nodiscard]] std::size_t open(std::string_view address) const;
  // Connections open now from every peer of the network of `address`.
  [[nodiscard]] std::size_t open_from_network(std::string_view address) const;
  // One more, or one fewer, from that peer.
  void opened(std::string_view address);
  void closed(std::string_view address);

  // Of those, the ones being answered 503 past a cap before they close:
  // one network takes only so much of the room kept for such answers, and
  // one address hammering past its own cap (`past_own_cap`) less still, so
  // the rest stays for other peers.
  [[nodiscard]] std::size_t turned_away(std::string_view address) const;  // past its own cap
  [[nodiscard]] std::size_t turned_away_from_network(std::string_view address) const;  // past any cap
  void turning_away(std::string_view address, bool past_own_cap);
  void turned_away_closed(std::string_view address, bool past_own_cap);

 private:
  // By address_share_key and by address_network_key; no entry once at 0.
  std::unordered_map<std::string, std::size_t> open_;
  std::unordered_map<std::string, std::size_t> networks_;
  std::unordered_map<std::string, std::size_t> turned_away_;  // by address_share_key
  std::unordered_map<std::string, std::size_t> networks_turned_away_;  // by address_network_key
};

}  // namespace vesk::web
