// The caller's address behind a reverse proxy: the proxy's forwarding header
// is believed on its connections only, and only for the hops trusted proxies
// appended.

#include "host/runtime/memory_budget.hpp"
#include "raw_http.hpp"
#include "web/http_server.hpp"
#include "web/trusted_proxies.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>

namespace vesk::web {
namespace {

TEST(TrustedProxiesTest, TheCallerIsTheRightmostHopNoTrustedProxyAppended) {
  const TrustedProxies proxies("10.0.0.7, 10.1.0.0/16, fd00::/8", "");
  struct Case {
    const char* what;
    const char* peer;
    Headers headers;
    const char* client;
  };
  const Case cases[] = {
      {"a trusted proxy naming its caller", "10.0.0.7", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      {"a caller's own forgery left of the real hop", "10.0.0.7",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.5"}}, "203.0.113.5"},
      {"two trusted proxies in a row", "10.1.2.3", {{"x-forwarded-for", "203.0.113.5, 10.0.0.7"}}, "203.0.113.5"},
      {"hops across repeated fields", "10.0.0.7",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.9:443"}}, "203.0.113.9"},
      {"an IPv6 proxy range", "fd00::1", {{"X-Forwarded-For", "2001:db8::5"}}, "2001:db8::5"},
      {"an untrusted peer's header is ignored", "192.0.2.44", {{"X-Forwarded-For", "203.0.113.5"}}, "192.0.2.44"},
      {"outside the range", "10.2.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, "10.2.0.1"},
      {"a trusted proxy without the header", "10.0.0.7", {}, "10.0.0.7"},
      {"a hop that is no address", "10.0.0.7", {{"X-Forwarded-For", "unknown"}}, "10.0.0.7"},
      {"the other header is not read", "10.0.0.7", {{"Forwarded", "for=203.0.113.5"}}, "10.0.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proxies.peer_address(c.peer, c.headers), c.client);
  }

  const TrustedProxies forwarded("10.0.0.7", "Forwarded");
  EXPECT_EQ(forwarded.peer_address(
                "10.0.0.7", {{"Forwarded", "for=198.51.100.1, for=\"[2001:db8::7]:4711\";proto=https"}}),
            "2001:db8::7");
  EXPECT_EQ(forwarded.peer_address("10.0.0.7", {{"X-Forwarded-For", "203.0.113.5"}}), "10.0.0.7");

  EXPECT_EQ(TrustedProxies().peer_address("127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}), "127.0.0.1");
}

// A dual-stack listener ("::") sees an IPv4 peer as IPv4-mapped IPv6: an
// IPv4 entry names that peer too, and a mapped entry names the IPv4 peer.
TEST(TrustedProxiesTest, AnIpv4ProxyIsTrustedInEitherSpelling) {
  struct Case {
    const char* list;
    const char* peer;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "::FFFF:7f00:1", true},
      {"10.1.0.0/16", "::ffff:10.1.200.3", true},
      {"10.1.0.0/16", "::ffff:10.2.0.1", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:10.1.0.0/112", "10.1.9.9", true},
      {"::ffff:10.1.0.0/112", "10.2.0.1", false},
      {"::ffff:0:0/96", "192.0.2.1", true},
      // An IPv6 range outside the mapped block takes no IPv4 peer, nor the reverse.
      {"fd00::/8", "::ffff:127.0.0.1", false},
      {"fd00::/8", "127.0.0.1", false},
      {"127.0.0.1", "::1", false},
      {"127.0.0.1", "::7f00:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
    const TrustedProxies proxies(c.list, "");
    EXPECT_EQ(proxies.trusts(c.peer), c.trusted);
    EXPECT_EQ(proxies.peer_address(c.peer, {{"X-Forwarded-For", "203.0.113.5"}}),
              c.trusted ? "203.0.113.5" : c.peer);
  }
}

TEST(TrustedProxiesTest, ASettingThatCannotBeReadNamesItself) {
  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.300", ""}, {"10.0.0.0/33", ""}, {"proxy.internal", ""}, {"fd00::/129", ""}, {"10.0.0.1", "Via"}};
  for (const auto& [list, header] : bad) {
    SCOPED_TRACE(std::string(list) + " " + header);
    try {
      (void)TrustedProxies(list, header);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string setting = *header == '\0' ? "VESK_TRUSTED_PROXIES" : "VESK_TRUSTED_PROXY_HEADER";
      EXPECT_NE(std::string(e.what()).find(setting), std::string::npos) << e.what();
    }
  }
}

// Through the server: what a route sees as the caller's address, on which
// the limits per address count.
TEST(TrustedProxiesTest, BehindATrustedProxyTwoCallersCountApartAndAnUntrustedPeerCannotPose) {
  struct Counted {
    std::mutex mutex;
    std::map<std::string, int> by_address;
  };
  const auto serve = [](const std::string& trusted, Counted& counted) {
    auto app = std::make_shared<App>();
    app->get("/sign-in", [&counted](Request& r) {
      const std::lock_guard lock(counted.mutex);
      ++counted.by_address[r.remote_address];
      return text_response(r.remote_address);
    });
    ServerSettings settings;
    settings.trusted_proxies = trusted;
    return std::make_unique<HttpServer>(app, settings);
  };
  const auto ask = [](int port, const std::string& forwarded_for) {
    return testing::raw_exchange(
        port, "GET /sign-in HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + forwarded_for + "\r\n\r\n");
  };

  Counted behind_proxy;
  const auto proxied = serve("127.0.0.1", behind_proxy);
  const int proxied_port = proxied->start("127.0.0.1", 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(proxied_port, "203.0.113.1").body, "203.0.113.1");
  EXPECT_EQ(ask(proxied_port, "203.0.113.2").body, "203.0.113.2");
  EXPECT_EQ(behind_proxy.by_address.at("203.0.113.1"), 3);
  EXPECT_EQ(behind_proxy.by_address.at("203.0.113.2"), 1);

  Counted direct;
  const auto untrusting = serve("", direct);
  const int direct_port = untrusting->start("127.0.0.1", 0);
  EXPECT_EQ(ask(direct_port, "203.0.113.1").body, "127.0.0.1");
  EXPECT_EQ(ask(direct_port, "203.0.113.2").body, "127.0.0.1");
  EXPECT_EQ(direct.by_address.size(), 1u);
}

// The README's own example on a dual-stack listener: the proxy's loopback
// connection arrives as ::ffff:127.0.0.1 and its callers still count apart.
TEST(TrustedProxiesTest, OnADualStackListenerAnIpv4ProxyNamesItsCallers) {
  auto app = std::make_shared<App>();
  app->get("/peer", [](Request& r) { return text_response(r.remote_address); });
  ServerSettings settings;
  settings.trusted_proxies = "127.0.0.1";
  HttpServer server(app, settings);
  const int port = server.start("::", 0);
  for (const char* caller : {"203.0.113.1", "203.0.113.2"}) {
    EXPECT_EQ(testing::raw_exchange(port, std::string("GET /peer HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: ") + caller +
                                              "\r\n\r\n")
                  .body,
              caller);
  }
}

// Limits kept per address see one caller in every spelling of its address:
// an IPv4 address written as IPv4-mapped IPv6 is that IPv4 address, and an
// IPv6 host is its /64, the least a network hands one host.
TEST(TrustedProxiesTest, EverySpellingOfOneCallerIsOneAddressShareKey) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"10.4.0.1", "10.4.0.1"},
      {"::ffff:10.4.0.1", "10.4.0.1"},
      {"::FFFF:10.4.0.1", "10.4.0.1"},
      {"::ffff:a04:1", "10.4.0.1"},
      {"0:0:0:0:0:ffff:10.4.0.1", "10.4.0.1"},
      {"0000:0000:0000:0000:0000:FFFF:0A04:0001", "10.4.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:0DB8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      // Dotted decimal the system's parser refuses is no address either.
      {"10.4.0.01", "10.4.0.01"},
      {"256.4.0.1", "256.4.0.1"},
      {"10.4.0", "10.4.0"},
      {"10.4.0.1.", "10.4.0.1."},
      {"10.4.0.1000", "10.4.0.1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_share_key(c.address), c.key) << c.address;
}

// A network holding many callers is one network key, whichever of its
// addresses and spellings a connection comes from.
TEST(TrustedProxiesTest, EveryAddressOfOneNetworkIsOneAddressNetworkKey) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"10.4.0.1", "10.4.0.0/24"},
      {"10.4.0.255", "10.4.0.0/24"},
      {"255.255.255.255", "255.255.255.0/24"},
      {"0.0.0.0", "0.0.0.0/24"},
      {"::ffff:10.4.0.200", "10.4.0.0/24"},
      {"2001:db8:1:2::1", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::1", "2001:db8:1::/48"},
      {"10.4.0.01", "10.4.0.01"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_network_key(c.address), c.key) << c.address;
  // The listener's text of a peer's IPv4 address is the one these keys read.
  EXPECT_EQ(ipv4_text({10, 4, 0, 1}), "10.4.0.1");
  EXPECT_EQ(ipv4_text({255, 255, 255, 255}), "255.255.255.255");
  EXPECT_EQ(ipv4_text({0, 0, 0, 0}), "0.0.0.0");
}

// Behind a trusted proxy, the memory of callers no check verified counts
// against one part of the unverified pool per caller, however its proxy
// spells its address.
TEST(TrustedProxiesTest, BehindATrustedProxyOneCallerInAnySpellingCountsAgainstOneShare) {
  auto app = std::make_shared<App>();
  app->get("/owner", [](Request&) {
    const auto owner = host::runtime::current_memory_owner();
    return text_response(std::to_string(owner.key) + (host::runtime::MemoryBudget::is_unverified(owner) ? " unverified"
                                                                                                          : ""));
  });
  ServerSettings settings;
  settings.trusted_proxies = "127.0.0.1";
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const auto owner_seen = [port](const std::string& forwarded_for) {
    return testing::raw_exchange(port, "GET /owner HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + forwarded_for +
                                           "\r\n\r\n")
        .body;
  };
  std::set<std::string> mapped;
  for (const char* spelling : {"10.4.0.1", "::ffff:10.4.0.1", "[::ffff:10.4.0.1]:4711", "::ffff:a04:1",
                               "0:0:0:0:0:ffff:10.4.0.1"}) {
    mapped.insert(owner_seen(spelling));
  }
  EXPECT_EQ(mapped.size(), 1u);
  EXPECT_NE(mapped.begin()->find(" unverified"), std::string::npos) << *mapped.begin();
  std::set<std::string> one_network;
  for (int host = 1; host <= 20; ++host) one_network.insert(owner_seen("2001:db8:1:2::" + std::to_string(host)));
  EXPECT_EQ(one_network.size(), 1u);
  EXPECT_NE(owner_seen("203.0.113.9"), *mapped.begin());
}

}  // namespace
}  // namespace vesk::web
