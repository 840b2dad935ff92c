#include "web/peer_connections.hpp"

#include "web/trusted_proxies.hpp"

namespace vesk::web {
namespace {

std::size_t count_of(const std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

void count_down(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

std::size_t PeerConnections::open(std::string_view address) const {
  return count_of(open_, address_share_key(address));
}

std::size_t PeerConnections::open_from_network(std::string_view address) const {
  return count_of(networks_, address_network_key(address));
}

void PeerConnections::opened(std::string_view address) {
  ++open_[address_share_key(address)];
  ++networks_[address_network_key(address)];
}

void PeerConnections::closed(std::string_view address) {
  count_down(open_, address_share_key(address));
  count_down(networks_, address_network_key(address));
}

std::size_t PeerConnections::turned_away(std::string_view address) const {
  return count_of(turned_away_, address_share_key(address));
}

std::size_t PeerConnections::turned_away_from_network(std::string_view address) const {
  return count_of(networks_turned_away_, address_network_key(address));
}

void PeerConnections::turning_away(std::string_view address, bool past_own_cap) {
  if (past_own_cap) ++turned_away_[address_share_key(address)];
  ++networks_turned_away_[address_network_key(address)];
}

void PeerConnections::turned_away_closed(std::string_view address, bool past_own_cap) {
  if (past_own_cap) count_down(turned_away_, address_share_key(address));
  count_down(networks_turned_away_, address_network_key(address));
}

}  // namespace vesk::web
