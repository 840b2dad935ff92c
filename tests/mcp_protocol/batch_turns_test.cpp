// A batch's calls share the carrier that serves it: between two calls, work
// queued behind the batch (a request read meanwhile) takes its turn.

#include "host/runtime/executor.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/server.hpp"
#include "web/in_process_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::mcp_protocol {
namespace {

std::string call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"("}})";
}

TEST(McpBatchTurnsTest, WorkQueuedDuringACallRunsBeforeTheNextCall) {
  // One carrier: what a call queues can only run when the batch gives it up.
  host::runtime::Executor executor(1);
  std::atomic<bool> probe_ran{false};
  std::optional<host::runtime::Future<bool>> probe;
  std::vector<bool> seen_by_next_call;

  auto server = std::make_shared<Server>("vesk_demo");
  server->add_tool(make_tool("queue", std::nullopt, "queue", {}, record::Type::any(),
                             [&](Context&, const json::Object&) -> json::Value {
                               probe.emplace(executor.submit([&] {
                                 probe_ran = true;
                                 return true;
                               }));
                               return 0;
                             }));
  server->add_tool(make_tool("look", std::nullopt, "look", {}, record::Type::any(),
                             [&](Context&, const json::Object&) -> json::Value {
                               seen_by_next_call.push_back(probe_ran.load());
                               return 0;
                             }));
  auto app = std::make_shared<web::App>();
  app->mount("/demo", make_http_app(server, HttpAppOptions{.endpoint_path = "/mcp"}));
  const web::InProcessClient client{app};

  const int status = executor
                         .submit([&] {
                           return client
                               .post("/demo/mcp", "[" + call(1, "queue") + "," + call(2, "look") + "]",
                                     {{"Content-Type", "application/json"},
                                      {"Accept", "application/json, text/event-stream"}})
                               .status;
                         })
                         .get();
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->get());
  EXPECT_EQ(seen_by_next_call, std::vector<bool>{true});
}

}  // namespace
}  // namespace vesk::mcp_protocol
