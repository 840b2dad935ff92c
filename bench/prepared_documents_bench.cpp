// What the documents built from the route table cost per request: the
// OpenAPI document at /openapi.json and the MCP tools/list answer of the
// GitHub plugin. Each is served by the assembled server in process, on the
// calling thread, so the thread's CPU time is the server's CPU per call.
//
// Counters: cpu_ms_per_call (goal 1 ms), the ratio to that goal, and the
// ratio to building the same document the way every request did before
// (from the route table, then written out), measured in the same run.
// "gzip" asks for a compressed answer, as browsers and most MCP clients do.

#include "fakes/loopback_connector_server.hpp"
#include "github/plugin.hpp"
#include "handler/web/openapi.hpp"
#include "json/json.hpp"
#include "mcp_protocol/server.hpp"
#include "web/app.hpp"
#include "web/content_coding.hpp"
#include "web/request.hpp"

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace vesk;

constexpr double kGoalMs = 1.0;
constexpr int kCalls = 50;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Thread CPU per call of `call`, in milliseconds, over kCalls calls after one warm-up.
double cpu_ms_per_call(const std::function<void()>& call) {
  call();
  const double start = thread_cpu_ms();
  for (int i = 0; i < kCalls; ++i) call();
  return (thread_cpu_ms() - start) / kCalls;
}

fakes::LoopbackConnectorServer& served() {
  static fakes::LoopbackConnectorServer server(
      "bench-documents", {{"VESK_WHITELISTED_KEYS", "bench-master"}, {"GITHUB_API_KEY", "gho_x"}},
      [](server::PluginList& plugins) { github::add_github_plugin(plugins); });
  return server;
}

const mcp_protocol::Server& github_mcp() {
  for (const auto& [name, server] : served().connector().mcp_handler().mcps().entries()) {
    if (server && name == "github") return *server;
  }
  throw std::runtime_error("no github MCP server");
}

web::Headers accepting(bool gzip) {
  web::Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (gzip) headers.add("Accept-Encoding", "gzip");
  return headers;
}

void report(benchmark::State& state, double now_ms, double old_ms, std::size_t bytes) {
  state.counters["cpu_ms_per_call"] = now_ms;
  state.counters["goal_ms"] = kGoalMs;
  state.counters["vs_goal"] = now_ms / kGoalMs;
  state.counters["old_cpu_ms_per_call"] = old_ms;
  state.counters["vs_old"] = now_ms / old_ms;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_OpenApiDocument(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  auto& app = *served().connector().app();
  std::size_t bytes = 0;
  double now_ms = 0;
  double old_ms = 0;
  for (auto _ : state) {
    now_ms = cpu_ms_per_call([&] {
      web::Request request = web::make_request("GET", "/openapi.json", accepting(gzip), "");
      const auto response = app.handle(request);
      bytes = response.body.size();
    });
    old_ms = cpu_ms_per_call([&] {
      std::string text = json::dump(handler::build_openapi_document(app));
      // The transport compressed every answer for a peer taking gzip.
      if (gzip) text = web::gzip_compress(text);
      benchmark::DoNotOptimize(text);
    });
  }
  report(state, now_ms, old_ms, bytes);
}

void BM_McpToolsList(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  auto& app = *served().connector().app();
  const auto& mcp = github_mcp();
  // Tools are made once the plugin is up; wait until the list holds them.
  for (int i = 0; i < 500 && mcp.tools().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  const json::Value message = json::parse(list);
  std::size_t bytes = 0;
  double now_ms = 0;
  double old_ms = 0;
  for (auto _ : state) {
    now_ms = cpu_ms_per_call([&] {
      web::Request request = web::make_request("POST", "/github/mcp", accepting(gzip), list);
      auto response = app.handle(request);
      // Compressed here when the route leaves it to the transport.
      if (gzip && !response.headers.contains("Content-Encoding")) response.body = web::gzip_compress(response.body);
      bytes = response.body.size();
    });
    old_ms = cpu_ms_per_call([&] {
      std::string text = *mcp.handle_message(message, nullptr, nullptr);
      if (gzip) text = web::gzip_compress(text);
      benchmark::DoNotOptimize(text);
    });
  }
  state.counters["tools"] = static_cast<double>(mcp.tools().size());
  report(state, now_ms, old_ms, bytes);
}

BENCHMARK(BM_OpenApiDocument)->ArgName("gzip")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpToolsList)->ArgName("gzip")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
