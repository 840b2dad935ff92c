// The C++ side of bench/http_load.sh: the real server (`serve` and its
// settings) with one plugin whose route does what a typical plugin route
// does before its outside call: header conversion, API-key check, record
// validation and the answer envelope. The same route in Python is
// bench/peer/app.py.
//
// This file defines its own main(), so the Google Benchmark main that every
// bench/*.cpp is linked with stays out of this program.

#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/model.hpp"
#include "handler/plugin.hpp"
#include "record/typed_record.hpp"
#include "server/plugin_list.hpp"
#include "server/program.hpp"

#include <cstdint>
#include <iostream>
#include <string>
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
  }
};

}  // namespace

int main(int argc, char** argv) {
  vesk::server::PluginList plugins;
  plugins.add("bench", [](const vesk::server::PluginContext& context) { return std::make_shared<BenchPlugin>(context); });
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vesk::server::run_program(args, plugins, std::cout, std::cerr);
}
