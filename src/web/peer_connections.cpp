#include "web/peer_connections.hpp"

#include "web/trusted_proxies.hpp"

namespace vesk::web {

std::size_t PeerConnections::open(std::string_view address) const {
  const auto found = open_.find(address_share_key(address));
  return found == open_.end() ? 0 : found->second;
}

void PeerConnections::opened(std::string_view address) { ++open_[address_share_key(address)]; }

void PeerConnections::closed(std::string_view address) {
  if (auto it = open_.find(address_share_key(address)); it != open_.end() && --it->second == 0) open_.erase(it);
}

}  // namespace vesk::web
