// The C++ side of bench/http_load.sh: the real server (`serve` and its
// settings) with one plugin whose route does what a typical plugin route
// does before its outside call: header conversion, API-key check, record
// validation and the answer envelope. The same route in Python is
// bench/peer/app.py. Its GET /answers/{2k,20k,200k} routes answer constant lists of
// records of about that many bytes, to measure building and writing answers of
// real size.
//
// This file defines its own main(), so the Google Benchmark main that every
// bench/*.cpp is linked with stays out of this program.

#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/model.hpp"
#include "handler/plugin.hpp"
#include "json/json.hpp"
#include "record/typed_record.hpp"
#include "server/plugin_list.hpp"
#include "server/program.hpp"

#include <cstdint>
#include <iostream>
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
    for (const auto& [name, bytes] : {std::pair{"2k", 2000}, std::pair{"20k", 20000}, std::pair{"200k", 200000}}) {
      router()->get(std::string("/answers/") + name)(vesk::handler::make_route(
          std::string("answer_") + name, "A constant list of records.",
          [answer = records_of_about(bytes)](const ExposedDefaultHeaders&) { return answer; },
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
