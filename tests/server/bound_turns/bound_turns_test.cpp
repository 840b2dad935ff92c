// Every counted bound a request can hold is shared between tenants by one
// fair queue, each request counted under its verified key before it takes
// any unit. Row by row, on the assembled server: tenant B fills the bound
// (and keeps as many more of its calls waiting as it may), tenant C holds
// what the reserve past the bound lends it (one unit, its other calls
// waiting), and tenant A asks once in each way a caller asks (from B's own
// address and from another, with a key the server verified lately or one it
// meets for the first time, by a keyed route with no body or by an MCP call
// sent in one piece). A is served at once from the reserve where the reserve
// has a unit left, else by the first unit that frees, ahead of every call B
// and C already have waiting: it waits no longer than B's shortest piece of
// work, whatever B and C keep asking.

#include "code_interpreter/sandbox/local_sandbox.hpp"
#include "document/conversion_permits.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/model.hpp"
#include "handler/plugin.hpp"
#include "handler/route_handler.hpp"
#include "handler/route_result.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/fair_queue.hpp"
#include "host/runtime/fair_share.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"
#include "json/json.hpp"
#include "record/typed_record.hpp"
#include "server/plugin_list.hpp"
#include "sql/services/address_policy.hpp"
#include "sql/services/connection_pool.hpp"
#include "sql/services/connection_target.hpp"
#include "sql/services/database.hpp"
#include "sql/settings.hpp"
#include "web/raw_http.hpp"
#include "web/request.hpp"
#include "web/server_settings.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using web::testing::RawConnection;

constexpr const char* kPlugin = "turns";
constexpr const char* kB = "127.0.0.1";
constexpr const char* kOther = "127.0.0.2";
constexpr const char* kC = "127.0.0.3";

// Holds the test asks for by name, each ended when the test lets it go.
class Holds {
 public:
  // Marks `name` as holding its unit and waits until it is let go (on a
  // fiber it gives its carrier up meanwhile; on a lane's thread it sleeps).
  void hold(const std::string& name) {
    {
      const std::lock_guard lock(mutex_);
      state_[name] = State::holding;
    }
    while (!let_go(name)) host::runtime::sleep_for(5ms);
    const std::lock_guard lock(mutex_);
    state_[name] = State::done;
  }
  void release(const std::string& name) {
    const std::lock_guard lock(mutex_);
    released_.insert(name);
  }
  void release_all() {
    const std::lock_guard lock(mutex_);
    all_ = true;
  }
  [[nodiscard]] bool holding(const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto found = state_.find(name);
    return found != state_.end() && found->second == State::holding;
  }
  // Names starting with `prefix` that hold their unit now.
  [[nodiscard]] std::vector<std::string> holding_now(const std::string& prefix) {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, state] : state_) {
      if (name.starts_with(prefix) && state == State::holding) names.push_back(name);
    }
    return names;
  }
  [[nodiscard]] std::size_t holding_count(const std::string& prefix) { return holding_now(prefix).size(); }

 private:
  enum class State { holding, done };
  bool let_go(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return all_ || released_.contains(name);
  }
  std::mutex mutex_;
  std::map<std::string, State> state_;
  std::set<std::string> released_;
  bool all_ = false;
};

// How a request of the row's server takes one unit of the row's bound and
// runs `work` holding it; how many calls wait for one now (none: the
// budget's count of waiters, for a bound that shows no count of its own).
struct Taking {
  std::function<void(const std::function<void()>& work)> with_unit = [](const std::function<void()>& work) { work(); };
  std::function<std::size_t()> waiting;
};

// What the plugin's route reaches: the row's way of taking a unit, set once
// the row's server is up, and the holds.
struct RowState {
  Taking taking;
  Holds holds;
};

// Which hold a request is: the holds are named by the test.
struct HoldRequest : handler::BaseRequestModel {
  std::string name;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<HoldRequest>("HoldRequest")
                                 .description("Which hold the request is.")
                                 .base<handler::BaseRequestModel>()
                                 .field(&HoldRequest::name, "name", {.min_length = 1})
                                 .build();
    return *type;
  }
};

// Keyed routes that take a unit of the row's bound and hold it until the
// test lets the hold go: GET /hold?name=N, a request with no body, and
// POST /hold-call {"name": N}, the same as an MCP tool (its arguments are a
// body record).
class TurnsPlugin final : public handler::Plugin {
 public:
  TurnsPlugin(const server::PluginContext& context, RowState* row)
      : handler::Plugin({kPlugin, "1.0.0", "Bound turns test plugin", ""}, context.router) {
    const auto hold = [row](const std::string& name) {
      row->taking.with_unit([&] { row->holds.hold(name); });
      return json::Value(json::Object{{"held", name}});
    };
    // The name is read from the query by the route itself: a tool's
    // arguments are a body record, which a request with no body has none of.
    router()->get("/hold")(handler::exclude_from_mcp(std::make_shared<handler::RouteHandler>(
        "hold_bodiless", "Holds a unit of the bound until let go.",
        std::vector<handler::Param>{{"request", record::Type::opaque("Request"), std::nullopt}}, std::nullopt,
        [hold](const handler::RouteArgs& args) -> handler::RouteResult {
          const web::Request* request = *args.find("request")->get<const web::Request*>();
          return hold(request->query_params.value_or("name", ""));
        })));
    router()->post("/hold-call")(handler::make_route(
        "hold", "Holds a unit of the bound until let go.",
        [hold](const handler::ExposedDefaultHeaders&, const HoldRequest& request) { return hold(request.name); },
        {handler::param("headers"), handler::param("request")}));
  }
};

// A platform client and one of its users.
struct Tenant {
  std::string key;
  std::string token;
};

// How A asks: by a keyed route whose request has no body, or by an MCP call
// whose body comes in the same write as its head.
enum class Shape { keyed_get, mcp_in_one_piece };

// A request of `tenant` holding `name`, as it goes on the wire in one write.
std::string hold_request(const Tenant& tenant, const std::string& name, Shape shape = Shape::keyed_get) {
  if (shape == Shape::keyed_get) {
    return "GET /connectors/" + std::string(kPlugin) + "/hold?name=" + name + " HTTP/1.1\r\nHost: x\r\nX-Api-Key: " +
           tenant.key + "\r\nAuthorization: Bearer " + tenant.token + "\r\nConnection: close\r\n\r\n";
  }
  const json::Object arguments{{"request", json::Object{{"name", name}}}};
  const std::string body = json::dump(
      json::Object{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "tools/call"},
                   {"params", json::Object{{"name", std::string(kPlugin) + "_hold"}, {"arguments", arguments}}}});
  return "POST /" + std::string(kPlugin) + "/mcp HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + tenant.key + ":" +
         tenant.token +
         "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A request sent on a connection of its own; its status once it is answered.
class Ask {
 public:
  Ask(int port, const char* from, const std::string& request)
      : connection_(std::make_unique<RawConnection>(port, from)) {
    EXPECT_TRUE(connection_->send(request));
  }
  int status() {
    if (status_ == 0) {
      const std::string received = connection_->read_until("\r\n\r\n");
      status_ = received.starts_with("HTTP/1.1 ") && received.size() >= 12 ? std::stoi(received.substr(9, 3)) : -1;
    }
    return status_;
  }
  // The whole answer, once the server closed the connection.
  std::string answer() {
    (void)connection_->closed_by_server(web::testing::kHangGuardMs);
    return connection_->received();
  }

 private:
  std::unique_ptr<RawConnection> connection_;
  int status_ = 0;
};

class TurnsServer;

// One counted bound a request can hold, as a row of the table: its bound
// (set by its setting, or for the requests under way the transport's, or a
// lane's default), whether it lends units past it at once
// (FairQueue::Spec::reserve), and how a request of the row's server takes a
// unit of it. A call past the bound and its reserve waits its turn.
struct Bound {
  const char* name;
  std::size_t capacity;
  bool lends;
  std::map<std::string, std::string> settings;
  web::ServerSettings web;
  std::function<Taking(TurnsServer&)> taking = [](TurnsServer&) { return Taking{}; };
  // An environment variable the row needs (a database ./dev test starts).
  const char* needs = nullptr;

  friend void PrintTo(const Bound& bound, std::ostream* out) { *out << bound.name; }
};

// The assembled server with the test's plugin, its store's tenants each of
// an owner bucket of its own (so that no two share a bound's count by chance).
class TurnsServer {
 public:
  TurnsServer(const Bound& bound, RowState& row)
      : server_("bound-turns", with_defaults(bound.settings),
                [&](server::PluginList& plugins) {
                  plugins.add(kPlugin, [&row](const server::PluginContext& context) {
                    return std::make_shared<TurnsPlugin>(context, &row);
                  });
                },
                bound.web) {}

  [[nodiscard]] int port() const { return server_.port(); }
  [[nodiscard]] server::HostServices& services() { return server_.services(); }

  Tenant new_tenant() {
    for (;;) {
      const std::string name = "tenant-" + std::to_string(++made_);
      const auto created = server_.services().create_client_service().create_client(name);
      if (!buckets_.insert(host::runtime::FairShare::key_bucket(created.api_key)).second) continue;
      const auto user = server_.services().create_user_service().create_user(created.api_key, name + "-user");
      return Tenant{created.api_key, server_.services().create_token_service().create_token(user).token};
    }
  }

 private:
  static std::map<std::string, std::string> with_defaults(std::map<std::string, std::string> settings) {
    settings.emplace("VESK_EXECUTOR_THREADS", "4");
    return settings;
  }

  fakes::LoopbackConnectorServer server_;
  std::set<std::size_t> buckets_;
  int made_ = 0;
};

web::ServerSettings long_lived(std::size_t queue_limit = web::ServerSettings{}.queue_limit) {
  web::ServerSettings settings;
  settings.queue_limit = queue_limit;
  settings.keep_alive_seconds = 600;  // nothing ends by a timeout while a row runs
  settings.read_timeout_seconds = 600;
  settings.write_timeout_seconds = 600;
  return settings;
}

// A lane's threads, a job of the request on it holding one: as many as
// `setting` sets, or (none) the lane's default.
Bound lane_row(const char* name, host::runtime::Lane lane, const char* setting = nullptr, std::size_t threads = 0) {
  std::map<std::string, std::string> settings;
  if (setting != nullptr) settings.emplace(setting, std::to_string(threads));
  return {.name = name,
          .capacity = setting != nullptr ? threads : host::runtime::default_lane_threads(lane),
          .lends = true,
          .settings = std::move(settings),
          .web = long_lived(),
          .taking = [lane](TurnsServer&) {
            auto& turns = host::runtime::blocking_lane(lane);
            return Taking{.with_unit = [&turns](const std::function<void()>& work) { turns.run(work); },
                          .waiting = [&turns] { return turns.waiting_turn(); }};
          }};
}

// The server's database connections, a connection of the caller's own
// stored connection (one per key, its pool never the bound) on loan to the
// request. The pools are the row's own, so no idle connection another row
// or repeat left holds a place.
Bound connections_row(const char* name, std::size_t connections) {
  return {.name = name,
          .capacity = connections,
          .lends = true,
          .settings = {{"VESK_SQL_MAX_CONNECTIONS", std::to_string(connections)}},
          .web = long_lived(),
          .taking =
              [](TurnsServer& server) {
                auto settings =
                    std::make_shared<sql::SqlSettings>(sql::SqlSettings::from_config(server.services().config()));
                settings->allow_loopback = true;
                settings->pool_size = 4 * settings->max_connections;
                settings->pool_wait = 10min;  // every waiter is served before the row ends
                auto pools = std::make_shared<sql::services::ConnectionPools>();
                const std::string url = std::getenv("VESK_TEST_DATABASE_URL");
                return Taking{
                    .with_unit =
                        [settings, pools, url](const std::function<void()>& work) {
                          const std::string stored =
                              "bound-turns-" + std::to_string(host::runtime::current_memory_owner().key);
                          const sql::services::ConnectionPools::Connect connect = [&] {
                            sql::services::ConnectionTarget target = sql::services::parse_connection_target(url);
                            sql::services::pin_allowed_addresses(target, settings->allow_loopback);
                            return std::make_unique<sql::services::DatabaseConnection>(target, *settings);
                          };
                          const std::string pool = sql::services::ConnectionPools::key_of(stored, url);
                          const auto lease = pools->acquire(pool, stored, connect, *settings);
                          work();
                        },
                    .waiting = [pools] { return pools->waiting_for_server_room(); }};
              },
          .needs = "VESK_TEST_DATABASE_URL"};
}

// Every counted bound: each at a size whose reserve lends one unit (C takes
// it, so A waits for the first unit that frees) and at one whose reserve
// lends two (A takes the one C leaves); one that lends nothing has A wait;
// the other lanes at their defaults.
std::vector<Bound> bounds() {
  using host::runtime::Lane;
  return {
      {.name = "requests under way, a reserve of one",
       .capacity = 4,
       .lends = true,
       .web = long_lived(4)},
      {.name = "requests under way, a reserve of two",
       .capacity = 32,
       .lends = true,
       .web = long_lived(32)},
      lane_row("SQL lane, a reserve of one", Lane::sql, "VESK_LANE_SQL_THREADS", 4),
      lane_row("SQL lane, a reserve of two", Lane::sql, "VESK_LANE_SQL_THREADS", 32),
      connections_row("the server's SQL connections, a reserve of one", 4),
      connections_row("the server's SQL connections, a reserve of two", 32),
      {.name = "document conversions",
       .capacity = 4,
       .lends = false,
       .settings = {{"VESK_DOCUMENT_MAX_CONVERSIONS", "4"}},
       .web = long_lived(),
       .taking = [](TurnsServer&) {
         return Taking{.with_unit =
                           [](const std::function<void()>& work) {
                             const host::runtime::FairQueue::Unit unit = document::conversion_permits().acquire();
                             work();
                           },
                       .waiting = [] { return document::conversion_permits().waiting(); }};
       }},
      {.name = "sandbox runs",
       .capacity = 4,
       .lends = false,
       .settings = {{"VESK_SANDBOX_MAX_RUNS", "4"}},
       .web = long_lived(),
       .taking =
           [](TurnsServer& server) {
             // A run is made (its directory, its place) and held; no code runs.
             auto factory = std::make_shared<code_interpreter::sandbox::LocalSandboxFactory>(
                 code_interpreter::sandbox::LocalSandboxSettings::from_config(server.services().config()));
             return Taking{.with_unit = [factory](const std::function<void()>& work) {
               const auto run = factory->create({});
               work();
               run->terminate();
             }};
           }},
      lane_row("sandbox lane at its default", Lane::sandbox),
      lane_row("conversion lane at its default", Lane::conversion),
      lane_row("general lane at its default", Lane::general),
  };
}

class BoundTurnsTest : public ::testing::TestWithParam<Bound> {};

TEST_P(BoundTurnsTest, ATenantAskingOnceIsServedBesideOneFillingTheBoundAndAnotherHoldingItsReserve) {
  const Bound& bound = GetParam();
  if (bound.needs != nullptr && std::getenv(bound.needs) == nullptr) GTEST_SKIP() << bound.needs << " is not set";
  const std::size_t reserve = bound.lends ? host::runtime::FairQueue::reserve_of(bound.capacity) : 0;
  // C takes one unit of the reserve; A takes another, if one is left.
  const bool at_once = reserve >= 2;

  RowState row;
  TurnsServer server(bound, row);
  // Let go before the server stops, whatever the case found.
  struct LetGo {
    Holds& holds;
    ~LetGo() { holds.release_all(); }
  } const let_go{row.holds};
  row.taking = bound.taking(server);
  if (!row.taking.waiting) {
    // Every waiter is counted in the budget, and this row's are its only ones.
    const auto waiting_bytes = [] { return host::runtime::memory_budget().used(host::runtime::HeldFor::waiting); };
    row.taking.waiting = [waiting_bytes, before = waiting_bytes()] {
      return (waiting_bytes() - before) / host::runtime::FairQueue::kWaiterBytes;
    };
  }
  Holds& holds = row.holds;
  const auto waiting = [&] { return row.taking.waiting(); };
  std::vector<std::unique_ptr<Ask>> asks;
  std::size_t made = 0;
  // A call of `tenant` holding a unit as `prefix` + a number.
  const auto ask = [&](const char* from, const Tenant& tenant, const std::string& prefix) {
    asks.push_back(std::make_unique<Ask>(server.port(), from, hold_request(tenant, prefix + std::to_string(made++))));
    return asks.back().get();
  };
  // A call past the bound and its reserve: it waits its turn.
  std::size_t waiters = 0;
  std::size_t waiters_of_c = 0;
  const auto ask_past = [&](const char* from, const Tenant& tenant, const std::string& prefix) {
    (void)ask(from, tenant, prefix);
    ASSERT_TRUE(vesk::testing::comes_true([&] { return waiting() == waiters + 1; })) << waiting();
    ++waiters;
    waiters_of_c += prefix == "c" ? 1 : 0;
  };

  const Tenant a_warm = server.new_tenant();
  // Verified lately, and its MCP tools served (they are registered once the
  // plugin has loaded).
  holds.release("warm");
  ASSERT_TRUE(vesk::testing::comes_true([&] {
    Ask warm(server.port(), kOther, hold_request(a_warm, "warm", Shape::mcp_in_one_piece));
    return warm.answer().find("\"held\":\"warm\"") != std::string::npos;
  }));

  // B fills the bound from its address.
  const Tenant b = server.new_tenant();
  for (std::size_t i = 0; i < bound.capacity; ++i) ask(kB, b, "b");
  ASSERT_TRUE(vesk::testing::comes_true([&] { return holds.holding_count("b") == bound.capacity; }));
  // C asks for as many units as the reserve has, and one more: the reserve
  // serves one of them at once, never more.
  const Tenant c = server.new_tenant();
  if (reserve > 0) {
    ask(kC, c, "c");
    ASSERT_TRUE(vesk::testing::comes_true([&] { return holds.holding_count("c") == 1; })) << "the reserve served C";
    for (std::size_t i = 0; i < reserve; ++i) ask_past(kC, c, "c");
  }
  // B asks for as many more as it may have waiting.
  for (std::size_t i = 0; i < bound.capacity; ++i) ask_past(kB, b, "b");
  ASSERT_EQ(holds.holding_count("b"), bound.capacity);
  ASSERT_EQ(holds.holding_count("c"), reserve > 0 ? 1U : 0U);

  struct AsksOfA {
    const char* what;
    const char* from;
    bool warm;
    Shape shape;
  };
  const AsksOfA asks_of_a[] = {
      {"a keyed GET from B's address, key verified lately", kB, true, Shape::keyed_get},
      {"a keyed GET from B's address, key never seen", kB, false, Shape::keyed_get},
      {"a keyed GET from another address, key verified lately", kOther, true, Shape::keyed_get},
      {"a keyed GET from another address, key never seen", kOther, false, Shape::keyed_get},
      {"an MCP call from B's address, key verified lately", kB, true, Shape::mcp_in_one_piece},
      {"an MCP call from B's address, key never seen", kB, false, Shape::mcp_in_one_piece},
      {"an MCP call from another address, key verified lately", kOther, true, Shape::mcp_in_one_piece},
      {"an MCP call from another address, key never seen", kOther, false, Shape::mcp_in_one_piece},
  };
  for (const AsksOfA& of_a : asks_of_a) {
    SCOPED_TRACE(of_a.what);
    const Tenant a = of_a.warm ? a_warm : server.new_tenant();
    const std::string name = "a" + std::to_string(made++);
    const std::size_t b_holding = holds.holding_count("b");
    const std::size_t c_holding = holds.holding_count("c");
    Ask asked(server.port(), of_a.from, hold_request(a, name, of_a.shape));
    if (at_once) {
      // Served while everything B and C hold is still held.
      ASSERT_TRUE(vesk::testing::comes_true([&] { return holds.holding(name); })) << "A was served from the reserve";
    } else {
      ASSERT_TRUE(vesk::testing::comes_true([&] { return waiting() == waiters + 1; })) << "A waits its turn";
      const std::vector<std::string> b_holders = holds.holding_now("b");
      ASSERT_FALSE(b_holders.empty());
      holds.release(b_holders.front());
      ASSERT_TRUE(vesk::testing::comes_true([&] { return holds.holding(name); })) << "the freed unit went to another";
    }
    EXPECT_EQ(waiting(), waiters) << "B's and C's calls still wait";
    EXPECT_EQ(holds.holding_count("b"), at_once ? b_holding : b_holding - 1);
    EXPECT_EQ(holds.holding_count("c"), c_holding);
    // A's unit, once done, goes to the next in turn, if it is one of the
    // bound's; who that was asks again, as B and C keep asking.
    holds.release(name);
    EXPECT_EQ(asked.status(), 200);
    EXPECT_NE(asked.answer().find(name), std::string::npos);
    if (!at_once && waiters > 0) {
      ASSERT_TRUE(vesk::testing::comes_true([&] { return waiting() == waiters - 1; }));
      --waiters;
      ASSERT_TRUE(vesk::testing::comes_true(
          [&] { return holds.holding_count("b") + holds.holding_count("c") == b_holding + c_holding; }));
      // The waiting owner holding fewest.
      const bool c_served = holds.holding_count("c") > c_holding;
      if (waiters_of_c > 0 && c_holding < b_holding - 1) {
        EXPECT_TRUE(c_served) << "C, holding fewer than B, is next";
      }
      if (waiters_of_c == 0 || c_holding > b_holding - 1) {
        EXPECT_FALSE(c_served) << "B, holding fewer than C, is next";
      }
      waiters_of_c -= c_served ? 1 : 0;
      ask_past(c_served ? kC : kB, c_served ? c : b, c_served ? "c" : "b");
    }
  }
  holds.release_all();
  for (auto& each : asks) EXPECT_EQ(each->status(), 200);
}

INSTANTIATE_TEST_SUITE_P(EveryCountedBound, BoundTurnsTest, ::testing::ValuesIn(bounds()),
                         [](const ::testing::TestParamInfo<Bound>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vesk
