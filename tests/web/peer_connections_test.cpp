#include "web/peer_connections.hpp"

#include <gtest/gtest.h>

namespace vesk::web {
namespace {

// The per-peer connection cap counts one host once, however its address is
// spelled and whichever address of its /64 it connects from, and so do its
// connections answered past that cap; distinct hosts never share a count.
// The connections answered past any cap are counted by network too, where
// hosts of one /24 or /48 share one count.
TEST(PeerConnectionsTest, OneHostSharesOneCountAndDistinctHostsDoNot) {
  struct Case {
    const char* first;
    const char* second;
    bool one_host;
    bool one_network;
  };
  const Case cases[] = {
      {"10.4.0.1", "::ffff:10.4.0.1", true, true},
      {"::ffff:10.4.0.1", "10.4.0.1", true, true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true, true},
      {"2001:db8:1:2::1", "2001:db8:1:2::", true, true},
      {"10.4.0.1", "10.4.0.2", false, true},
      {"::ffff:10.4.0.1", "::ffff:10.4.0.2", false, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false, true},
      {"10.4.0.1", "10.4.1.1", false, false},
      {"2001:db8:1:2::1", "2001:db8:2:2::1", false, false},
      {"127.0.0.1", "::1", false, false},
      {"10.4.0.1", "::a04:1", false, false},  // an IPv4-compatible address is an IPv6 host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    PeerConnections peers;
    peers.opened(c.first);
    EXPECT_EQ(peers.open(c.second), c.one_host ? 1U : 0U);
    peers.opened(c.second);
    EXPECT_EQ(peers.open(c.first), c.one_host ? 2U : 1U);
    EXPECT_EQ(peers.open(c.second), c.one_host ? 2U : 1U);
    peers.closed(c.first);
    EXPECT_EQ(peers.open(c.second), 1U);
    peers.closed(c.second);
    EXPECT_EQ(peers.open(c.first), 0U);
    EXPECT_EQ(peers.open(c.second), 0U);
    // Its part of the room for answers past its cap is one host's too; past
    // the cap of all, only its network's part is counted.
    peers.turning_away(c.first, true);
    peers.turning_away(c.first, false);
    EXPECT_EQ(peers.turned_away(c.second), c.one_host ? 1U : 0U);
    EXPECT_EQ(peers.turned_away_from_network(c.second), c.one_network ? 2U : 0U);
    peers.turned_away_closed(c.second, true);
    EXPECT_EQ(peers.turned_away(c.first), c.one_host ? 0U : 1U);
    EXPECT_EQ(peers.turned_away_from_network(c.first), c.one_network ? 1U : 2U);
    peers.turned_away_closed(c.first, false);
    if (!c.one_host) peers.turned_away_closed(c.first, true);
    EXPECT_EQ(peers.turned_away(c.first), 0U);
    EXPECT_EQ(peers.turned_away_from_network(c.first), 0U);
  }
}

}  // namespace
}  // namespace vesk::web
