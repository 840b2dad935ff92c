#include "web/peer_connections.hpp"

#include <gtest/gtest.h>

namespace vesk::web {
namespace {

// The per-peer connection cap counts one host once, however its address is
// spelled and whichever address of its /64 it connects from, and so do its
// connections answered past that cap; distinct hosts never share a count.
TEST(PeerConnectionsTest, OneHostSharesOneCountAndDistinctHostsDoNot) {
  struct Case {
    const char* first;
    const char* second;
    bool one_host;
  };
  const Case cases[] = {
      {"10.4.0.1", "::ffff:10.4.0.1", true},
      {"::ffff:10.4.0.1", "10.4.0.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:2::", true},
      {"10.4.0.1", "10.4.0.2", false},
      {"::ffff:10.4.0.1", "::ffff:10.4.0.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"127.0.0.1", "::1", false},
      {"10.4.0.1", "::a04:1", false},  // an IPv4-compatible address is an IPv6 host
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
    // Its part of the room for answers past its cap is one host's too.
    peers.turning_away(c.first);
    EXPECT_EQ(peers.turned_away(c.second), c.one_host ? 1U : 0U);
    peers.turned_away_closed(c.second);
    EXPECT_EQ(peers.turned_away(c.first), c.one_host ? 0U : 1U);
    peers.turned_away_closed(c.first);
    EXPECT_EQ(peers.turned_away(c.first), 0U);
  }
}

}  // namespace
}  // namespace vesk::web
