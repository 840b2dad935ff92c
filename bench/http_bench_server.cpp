// The C++ side of bench/http_load.sh: the real server (`serve` and its
// settings) with one plugin whose route does what a typical plugin route
// does before its outside call: header conversion, API-key check, record
// validation and the answer envelope. The same route in Python is
// bench/peer/app.py. Its GET /answers/{2k,20k,200k} routes answer constant lists of
// records of about that many bytes, to measure writing answers of real size;
// GET /stored/{2k,20k,200k} the same lists kept in the integration store, read
// through the store's kept answers (at most 5 s, until a write) with the parsed
// list and its written answer kept beside the record while the store hands out
// the same one, and GET /stored-every-time/{2k,20k,200k} the same read from the store
// on every request (a store read, decryption, parse and serialization).
//
// This file defines its own main(), so the Google Benchmark main that every
// bench/*.cpp is linked with stays out of this program.

#include "handler/constant_data.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/model.hpp"
#include "handler/plugin.hpp"
#include "json/json.hpp"
#include "json/value_budget.hpp"
#include "record/typed_record.hpp"
#include "record/value_arena.hpp"
#include "host/crypto/random.hpp"
#include "host/identity/user_service.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "server/program.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using vesk::handler::BaseRequestModel;
using vesk::handler::ExposedDefaultHeaders;
namespace json = vesk::json;
namespace record = vesk::record;

struct ItemsRequest : BaseRequestModel {
  std::string name;
  std::int64_t count = 10;
  std::vector<std::string> tags;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<ItemsRequest>("ItemsRequest")
                                 .description("Items request model.")
                                 .base<BaseRequestModel>()
                                 .field(&ItemsRequest::name, "name", {.min_length = 1, .max_length = 200})
                                 .field(&ItemsRequest::count, "count", {.default_value = 10, .ge = 1, .le = 1000})
                                 .field(&ItemsRequest::tags, "tags", {.default_value = json::Array{}})
                                 .build();
    return *type;
  }
};

// A list of records whose JSON text is about `bytes` long, built once per size.
json::Value records_of_about(std::size_t bytes) {
  json::Array items;
  std::size_t size = 0;
  for (std::int64_t i = 0; size < bytes; ++i) {
    json::Object item{{"id", i},
                      {"name", "item-" + std::to_string(i)},
                      {"description", std::string(64, 'x')},
                      {"active", i % 2 == 0}};
    size += json::dump(json::Value(item)).size() + 1;
    items.emplace_back(std::move(item));
  }
  return json::Value(std::move(items));
}

// The client every stored list is kept for; its user is made at start.
const std::string kClient = "00000000-0000-4000-8000-00000000b0c1";

using vesk::host::store::ThirdPartyIntegrationAuth;
using vesk::host::store::ThirdPartyIntegrationService;

// How a route reads its stored list: through the store's kept answers (at most a
// few seconds, until a write), or from the store on every request.
enum class Reading { kept, every_time };

std::shared_ptr<const ThirdPartyIntegrationAuth> read_list(const ThirdPartyIntegrationService& store,
                                                          const std::string& user, const std::string& name,
                                                          Reading reading) {
  if (reading == Reading::kept) return store.get_shared_integration(kClient, user, "bench", name);
  auto found = store.get_fresh_integration(kClient, user, "bench", name);
  if (!found) return nullptr;
  return std::make_shared<const ThirdPartyIntegrationAuth>(*std::move(found));
}

// The stored list of `name`, put in the store by the first request that finds none there.
std::shared_ptr<const ThirdPartyIntegrationAuth> stored_list(const ThirdPartyIntegrationService& store,
                                                            const std::string& user, const std::string& name,
                                                            std::size_t bytes, Reading reading) {
  if (auto found = read_list(store, user, name, reading)) return found;
  ThirdPartyIntegrationAuth record;
  record.client_id = kClient;
  record.user_id = user;
  record.connector = "bench";
  record.user_identifier = name;
  record.auth_string = json::dump(records_of_about(bytes));
  try {
    return std::make_shared<const ThirdPartyIntegrationAuth>(store.create_integration(record));
  } catch (const std::exception&) {
    // Another first request may have stored it; if not, this is a real failure.
    if (auto found = read_list(store, user, name, reading)) return found;
    throw;
  }
}

// The stored list read from the store on every request: read, decrypted, parsed and
// written again each time.
json::Value answer_read_every_time(const ThirdPartyIntegrationService& store, const std::string& user,
                                   const std::string& name, std::size_t bytes) {
  const auto found = stored_list(store, user, name, bytes, Reading::every_time);
  if (!found->auth_string) return json::Value(nullptr);
  // The answer lives for one request: its values go in one arena, taken in a few blocks
  // and given back at once with the answer, rather than allocated and freed one by one.
  const std::string& text = *found->auth_string;
  record::ValueArena::Made arena = record::ValueArena::make(json::value_budget(text.size()));
  json::Value answer = json::parse(text, arena.storage);
  arena.arena->lift_budget();
  arena.arena->seal();
  return answer;
}

// The stored list as the store keeps it between reads. While the store hands out the
// same kept record, its parsed form and the answer written from it are shared by every
// request; a write or the end of the keeping gives a new record, parsed again.
class KeptList {
 public:
  KeptList(const ThirdPartyIntegrationService& store, std::string user, std::string name, std::size_t bytes)
      : store_(store), user_(std::move(user)), name_(std::move(name)), bytes_(bytes) {}

  [[nodiscard]] std::shared_ptr<const vesk::handler::ConstantData> answer() const {
    auto record = stored_list(store_, user_, name_, bytes_, Reading::kept);
    const auto parsed = parsed_.load(std::memory_order_acquire);
    if (parsed && parsed->record == record) return parsed->answer;
    // Holding the record keeps its address from being reused, so the comparison above
    // never takes a new record for the old one.
    auto made = std::make_shared<const Parsed>(
        Parsed{record, std::make_shared<const vesk::handler::ConstantData>(
                           record->auth_string ? json::parse(*record->auth_string) : json::Value(nullptr))});
    parsed_.store(made, std::memory_order_release);
    return made->answer;
  }

 private:
  struct Parsed {
    std::shared_ptr<const ThirdPartyIntegrationAuth> record;
    std::shared_ptr<const vesk::handler::ConstantData> answer;
  };

  const ThirdPartyIntegrationService& store_;
  std::string user_;
  std::string name_;
  std::size_t bytes_;
  mutable std::atomic<std::shared_ptr<const Parsed>> parsed_;
};

class BenchPlugin final : public vesk::handler::Plugin {
 public:
  explicit BenchPlugin(const vesk::server::PluginContext& context)
      : Plugin({"bench", "1.0.0", "Load benchmark plugin", ""}, context.router) {
    router()->post("/items")(vesk::handler::make_route(
        "items", "Describe the requested items.",
        [](const ExposedDefaultHeaders& headers, const ItemsRequest& request) {
          return json::Value(json::Object{{"itemName", request.name},
                                          {"itemCount", request.count},
                                          {"tagCount", static_cast<std::int64_t>(request.tags.size())},
                                          {"userAgent", headers.user_agent ? json::Value(*headers.user_agent) : nullptr}});
        },
        {vesk::handler::param("headers"), vesk::handler::param("request")}));
    // The stored lists' user, one per start, so a server started again on the same data starts afresh.
    const std::string user = context.services.create_user_service()
                                 .create_user(std::nullopt, "bench-stored-" + vesk::host::crypto::random_uuid())
                                 .id;
    for (const auto& [name, bytes] : {std::pair{"2k", 2000}, std::pair{"20k", 20000}, std::pair{"200k", 200000}}) {
      router()->get(std::string("/answers/") + name)(vesk::handler::make_route(
          std::string("answer_") + name, "A constant list of records.",
          [answer = std::make_shared<const vesk::handler::ConstantData>(records_of_about(bytes))](
              const ExposedDefaultHeaders&) -> vesk::handler::RouteResult { return answer; },
          {vesk::handler::param("headers")}, vesk::record::type_of<json::Value>()));
      auto& store = context.services.integrations();
      router()->get(std::string("/stored/") + name)(vesk::handler::make_route(
          std::string("stored_") + name, "A list of records kept in the store, read through its kept answers.",
          [kept = std::make_shared<const KeptList>(store, user, name, bytes)](
              const ExposedDefaultHeaders&) -> vesk::handler::RouteResult { return kept->answer(); },
          {vesk::handler::param("headers")}, vesk::record::type_of<json::Value>()));
      router()->get(std::string("/stored-every-time/") + name)(vesk::handler::make_route(
          std::string("stored_every_time_") + name, "A list of records read from the store on every request.",
          [&store, user, name = std::string(name), bytes](const ExposedDefaultHeaders&) {
            return answer_read_every_time(store, user, name, bytes);
          },
          {vesk::handler::param("headers")}));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  vesk::server::PluginList plugins;
  plugins.add("bench", [](const vesk::server::PluginContext& context) { return std::make_shared<BenchPlugin>(context); });
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vesk::server::run_program(args, plugins, std::cout, std::cerr);
}
