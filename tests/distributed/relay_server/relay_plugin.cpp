#include "relay_plugin.hpp"

#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/plugin.hpp"
#include "host/queue/task_queue.hpp"
#include "server/host_services.hpp"

#include <unistd.h>

#include <memory>
#include <string>

namespace vesk::testing {
namespace {

class RelayPlugin final : public handler::Plugin {
 public:
  explicit RelayPlugin(const server::PluginContext& context)
      : handler::Plugin({kRelayPlugin, "1.0.0", "Queues a task and answers its result", ""}, context.router) {
    host::queue::TaskQueue& queue = context.services.task_queue();
    // Servers and workers build every plugin, so both know the task.
    queue.registry().add(kRelayTask, [](host::queue::TaskContext&, const json::Array& args, const json::Object&) {
      return json::Value(json::Object{{"text", args.at(0)}, {"pid", static_cast<std::int64_t>(::getpid())}});
    });
    router()->get("/run")(handler::make_route(
        "run", "Run the echo task on a worker and answer its result.",
        [&queue](const handler::ExposedDefaultHeaders&, const std::string& text) {
          const json::Value result = queue.delay(kRelayTask, json::Array{json::Value(text)}).get();
          return json::Value(json::Object{{"result", result}, {"server_pid", static_cast<std::int64_t>(::getpid())}});
        },
        {handler::param("headers"), handler::param("text", "")}));
  }
};

}  // namespace

void add_relay_plugin(server::PluginList& plugins) {
  plugins.add(kRelayPlugin, [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
    return std::make_shared<RelayPlugin>(context);
  });
}

}  // namespace vesk::testing
