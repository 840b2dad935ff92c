// Every counted bound the server keeps is shared between tenants by one fair
// queue, each request counted under its verified key before it takes any
// unit: a tenant B that fills a bound with slow work (and has more of it
// waiting), and a tenant C holding as many units as the reserve past the
// bound has, leave a third tenant A served at once. Whether A calls from B's
// address or from another, with a key the server verified lately or one it
// meets for the first time, by a keyed route with no body or by an MCP call
// sent in one piece.

#include "fakes/comes_true.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/plugin.hpp"
#include "host/runtime/fair_queue.hpp"
#include "host/runtime/fair_share.hpp"
#include "host/runtime/fiber.hpp"
#include "json/json.hpp"
#include "server/plugin_list.hpp"
#include "web/raw_http.hpp"
#include "web/server_settings.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vesk {
namespace {

using web::testing::RawConnection;

constexpr const char* kPlugin = "turns";

// The work of the plugin's /held route: it waits until the test lets it go.
struct HeldWork {
  std::mutex mutex;
  host::runtime::Condition changed;
  bool open = false;
  std::size_t entered = 0;

  void hold() {
    std::unique_lock lock(mutex);
    ++entered;
    changed.wait(lock, [this] { return open; });
  }
  std::size_t entered_now() {
    std::lock_guard lock(mutex);
    return entered;
  }
  void let_go() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

HeldWork& held_work() {
  static HeldWork work;
  return work;
}

// Keyed routes, each an MCP tool too: /held holds its request until let go,
// /ask answers at once.
class TurnsPlugin final : public handler::Plugin {
 public:
  explicit TurnsPlugin(const server::PluginContext& context)
      : handler::Plugin({kPlugin, "1.0.0", "Bound turns test plugin", ""}, context.router) {
    auto& r = *router();
    r.get("/held")(handler::make_route(
        "held", "Waits until let go.",
        [](const handler::ExposedDefaultHeaders&) {
          held_work().hold();
          return json::Value(json::Object{{"held", "let-go"}});
        },
        {handler::param("headers")}));
    r.get("/ask")(handler::make_route(
        "ask", "Answers at once.", [](const handler::ExposedDefaultHeaders&) { return json::Value("turn-served"); },
        {handler::param("headers")}));
  }
};

// A platform client and one of its users.
struct Tenant {
  std::string key;
  std::string token;
};

// What a request of a tenant looks like on the wire, sent whole in one write.
std::string keyed_get(const std::string& path, const Tenant& tenant, bool close = false) {
  return "GET /connectors/" + std::string(kPlugin) + path + " HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + tenant.key +
         "\r\nAuthorization: Bearer " + tenant.token + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// A tools/call of the plugin's `tool` with `arguments`, the user's token after the key.
std::string mcp_call(const Tenant& tenant, const std::string& plugin, const std::string& tool,
                     json::Object arguments = {}) {
  const std::string body = json::dump(
      json::Object{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "tools/call"},
                   {"params", json::Object{{"name", plugin + "_" + tool}, {"arguments", std::move(arguments)}}}});
  return "POST /" + plugin + "/mcp HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + tenant.key + ":" + tenant.token +
         "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

int status_of(const std::string& received) {
  return received.starts_with("HTTP/1.1 ") && received.size() >= 12 ? std::stoi(received.substr(9, 3)) : 0;
}

class TurnsServer;

// How A asks: by a keyed route whose request has no body, or by an MCP call
// whose body comes in the same write as its head.
enum class Shape { keyed_get, mcp_in_one_piece };

// One bound of the server, as a row of the table: the server that has it
// (its settings and the plugins beside the test's own), what a tenant needs
// before it calls (a stored connection, say), a request of a tenant that
// holds one of its units until the held work is let go (HeldWork, or the
// row's own), how many units those hold now, and A's ask of each shape,
// which needs a unit of the bound and answers with `served` in its body.
struct Bound {
  const char* name;
  std::size_t units;
  std::map<std::string, std::string> settings;
  web::ServerSettings web;
  std::function<void(server::PluginList&)> add_plugins = [](server::PluginList&) {};
  std::function<void(TurnsServer&, const Tenant&)> prepare = [](TurnsServer&, const Tenant&) {};
  std::function<std::string(const Tenant&)> holding;
  std::function<std::size_t()> held;
  std::function<std::string(const Tenant&, Shape)> ask;
  const char* served;
  // Lets the holding requests go, whatever the case found.
  std::function<void()> let_go = [] { held_work().let_go(); };
};

web::ServerSettings queue_limit(std::size_t limit) {
  web::ServerSettings settings;
  settings.queue_limit = limit;
  settings.keep_alive_seconds = 600;  // nothing ends by a timeout while a case runs
  return settings;
}

// The assembled server with the test's plugin and the row's, its store's
// tenants each of an owner bucket of its own (so that no two share a
// bound's count by chance).
class TurnsServer {
 public:
  explicit TurnsServer(const Bound& bound)
      : server_("bound-turns", with_defaults(bound.settings),
                [&](server::PluginList& plugins) {
                  plugins.add(kPlugin, [](const server::PluginContext& context) {
                    return std::make_shared<TurnsPlugin>(context);
                  });
                  bound.add_plugins(plugins);
                },
                bound.web),
        prepare_(bound.prepare) {}

  [[nodiscard]] int port() const { return server_.port(); }
  [[nodiscard]] server::HostServices& services() { return server_.services(); }

  Tenant new_tenant() {
    for (;;) {
      const std::string name = "tenant-" + std::to_string(++made_);
      const auto created = server_.services().create_client_service().create_client(name);
      if (!buckets_.insert(host::runtime::FairShare::key_bucket(created.api_key)).second) continue;
      const auto user = server_.services().create_user_service().create_user(created.api_key, name + "-user");
      const Tenant tenant{created.api_key, server_.services().create_token_service().create_token(user).token};
      prepare_(*this, tenant);
      return tenant;
    }
  }

 private:
  static std::map<std::string, std::string> with_defaults(std::map<std::string, std::string> settings) {
    settings.emplace("VESK_EXECUTOR_THREADS", "4");
    return settings;
  }

  fakes::LoopbackConnectorServer server_;
  std::function<void(TurnsServer&, const Tenant&)> prepare_;
  std::set<std::size_t> buckets_;
  int made_ = 0;
};

// A request on a connection of its own from `from`, answered and closed.
struct Asked {
  int status = 0;
  std::string received;
};
Asked ask_once(int port, const char* from, const std::string& request) {
  RawConnection connection(port, from);
  EXPECT_TRUE(connection.send(request));
  (void)connection.closed_by_server(web::testing::kHangGuardMs);
  return {status_of(connection.received()), connection.received()};
}

TEST(BoundTurnsTest, ATenantIsServedBesideOneFillingABoundAndAnotherHoldingItsReserve) {
  const Bound bounds[] = {
      {.name = "requests under way",
       .units = 32,
       .web = queue_limit(32),
       .holding = [](const Tenant& t) { return keyed_get("/held", t); },
       .held = [] { return held_work().entered_now(); },
       .ask = [](const Tenant& t,
                 Shape shape) { return shape == Shape::keyed_get ? keyed_get("/ask", t, true) : mcp_call(t, kPlugin, "ask"); },
       .served = "turn-served"},
  };
  constexpr const char* kB = "127.0.0.1";
  constexpr const char* kOther = "127.0.0.2";
  constexpr const char* kC = "127.0.0.3";
  for (const Bound& bound : bounds) {
    SCOPED_TRACE(bound.name);
    held_work().open = false;
    held_work().entered = 0;
    TurnsServer server(bound);
    // Let go before the server stops, whatever the case found.
    struct LetGo {
      const Bound& bound;
      ~LetGo() { bound.let_go(); }
    } const let_go{bound};
    const Tenant a_warm = server.new_tenant();
    // Verified lately, and its MCP tools served (they are registered once the
    // plugin has loaded).
    ASSERT_TRUE(vesk::testing::comes_true([&] {
      return ask_once(server.port(), kOther, bound.ask(a_warm, Shape::mcp_in_one_piece)).status == 200;
    }));

    const Tenant b = server.new_tenant();
    std::vector<std::unique_ptr<RawConnection>> holding;
    const auto hold = [&](const char* from, const Tenant& tenant) {
      holding.push_back(std::make_unique<RawConnection>(server.port(), from));
      ASSERT_TRUE(holding.back()->send(bound.holding(tenant)));
    };
    // B fills the bound, and has more waiting.
    for (std::size_t i = 0; i < bound.units + 2; ++i) hold(kB, b);
    ASSERT_TRUE(vesk::testing::comes_true([&] { return bound.held() == bound.units; })) << bound.held();
    // C asks for as many units as the reserve has: one of them is its own.
    const Tenant c = server.new_tenant();
    for (std::size_t i = 0; i < host::runtime::FairQueue::reserve_of(bound.units); ++i) hold(kC, c);
    ASSERT_TRUE(vesk::testing::comes_true([&] { return bound.held() == bound.units + 1; })) << bound.held();

    struct Ask {
      const char* what;
      const char* from;
      bool warm;
      Shape shape;
    };
    const Ask asks[] = {
        {"a keyed GET from B's address, key verified lately", kB, true, Shape::keyed_get},
        {"a keyed GET from B's address, key never seen", kB, false, Shape::keyed_get},
        {"a keyed GET from another address, key verified lately", kOther, true, Shape::keyed_get},
        {"a keyed GET from another address, key never seen", kOther, false, Shape::keyed_get},
        {"an MCP call from B's address, key verified lately", kB, true, Shape::mcp_in_one_piece},
        {"an MCP call from B's address, key never seen", kB, false, Shape::mcp_in_one_piece},
        {"an MCP call from another address, key verified lately", kOther, true, Shape::mcp_in_one_piece},
        {"an MCP call from another address, key never seen", kOther, false, Shape::mcp_in_one_piece},
    };
    for (const Ask& ask : asks) {
      SCOPED_TRACE(ask.what);
      const Tenant a = ask.warm ? a_warm : server.new_tenant();
      // Answered while everything B and C hold is still held: at once, not
      // once one of their units frees.
      const Asked asked = ask_once(server.port(), ask.from, bound.ask(a, ask.shape));
      EXPECT_EQ(asked.status, 200) << asked.received;
      EXPECT_NE(asked.received.find(bound.served), std::string::npos) << asked.received;
      EXPECT_EQ(bound.held(), bound.units + 1);
    }
  }
}

}  // namespace
}  // namespace vesk
