// The in-process cost of one plugin request, without sockets: routing, header
// conversion, API-key check, record validation, the route, snake-casing and
// the envelope. bench/http_load.sh measures the same route over loopback.

#include "handler/api_key/api_key.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/model.hpp"
#include "handler/plugin.hpp"
#include "handler/web/web_app_http_handler.hpp"
#include "record/typed_record.hpp"
#include "web/app.hpp"
#include "web/request.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vesk;

struct ItemsRequest : handler::BaseRequestModel {
  std::string name;
  std::int64_t count = 10;
  std::vector<std::string> tags;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<ItemsRequest>("ItemsRequest")
                                 .base<handler::BaseRequestModel>()
                                 .field(&ItemsRequest::name, "name", {.min_length = 1, .max_length = 200})
                                 .field(&ItemsRequest::count, "count", {.default_value = 10, .ge = 1, .le = 1000})
                                 .field(&ItemsRequest::tags, "tags", {.default_value = json::Array{}})
                                 .build();
    return *type;
  }
};

class BenchPlugin final : public handler::Plugin {
 public:
  explicit BenchPlugin(std::shared_ptr<handler::Router> router) : Plugin({"bench", "1", "", ""}, std::move(router)) {
    this->router()->post("/items")(handler::make_route(
        "items", "",
        [](const handler::ExposedDefaultHeaders& headers, const ItemsRequest& request) {
          return json::Value(json::Object{{"itemName", request.name},
                                          {"itemCount", request.count},
                                          {"tagCount", static_cast<std::int64_t>(request.tags.size())},
                                          {"userAgent", headers.user_agent ? json::Value(*headers.user_agent) : nullptr}});
        },
        {handler::param("headers"), handler::param("request")}));
  }
};

void BM_PluginRequestInProcess(benchmark::State& state) {
  ::setenv("VESK_WHITELISTED_KEYS", "bench-master-key", 1);
  auto app = std::make_shared<web::App>();
  handler::WebAppHttpHandler handler(app, "/connectors/", std::make_shared<handler::ApiKeyAuthenticationSchema>());
  BenchPlugin plugin(std::make_shared<handler::Router>());
  handler.initialize_plugin(plugin);
  const web::Headers headers{{"Host", "127.0.0.1"},
                             {"Content-Type", "application/json"},
                             {"X-Api-Key", "bench-master-key"},
                             {"User-Agent", "wrk"}};
  const std::string body = R"({"name":"lamp","count":25,"tags":["a","b","c"]})";
  for (auto _ : state) {
    web::Request request = web::make_request("POST", "/connectors/bench/items", headers, body);
    web::Response response = app->handle(request);
    if (response.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginRequestInProcess)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
