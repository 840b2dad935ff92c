// tools/call round trips per second on a trivial tool, over real loopback HTTP
// with one keep-alive connection per benchmark thread:
//   vesk        our MCP server library behind the production HTTP server;
//   vesk_route  a plugin route served as a tool by the MCP handler: header
//               completion, argument records, the answer wrapper (what every
//               plugin tool pays);
//   sdk_peer    the same tool on the official TypeScript SDK's own stateless
//               server (tests/mcp_conformance/sdk_peer_server.mjs, Node.js);
//   fixed_answer a POST route of the vesk server answering the bytes of a
//               call's answer without reading its body: the round trip of the
//               transport alone, which no MCP call can go below;
//   *_in_process the vesk and vesk_route servers' applications called in this
//               thread, without sockets or threads: what one call costs the
//               server's own code, the part of a one-client round trip the
//               transport does not decide.
// Both run in one process start, with 1 and 32 concurrent clients, so the
// figures sit side by side. The peer is skipped with a message when node or
// its packages (npm ci in tests/mcp_conformance) are missing.
//
// The load client is a bare socket client: a general-purpose client costs
// more per call than the server under test and would measure itself.

#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/mcp/child_process.hpp"
#include "handler/mcp/mcp_generator.hpp"
#include "handler/mcp/mcp_web_app_handler.hpp"
#include "handler/plugin.hpp"
#include "handler/router.hpp"
#include "host/logging.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/server.hpp"
#include "record/record_type.hpp"
#include "record/type.hpp"
#include "record/typed_record.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/in_process_client.hpp"
#include "web/response.hpp"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

namespace mcp = vesk::mcp_protocol;
namespace json = vesk::json;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})";
const std::string kRouteCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bench_echo",)"
    R"("arguments":{"request":{"text":"hello"}}}})";

// One HTTP/1.1 keep-alive connection to 127.0.0.1 that posts JSON and reads
// answers framed by Content-Length (both servers frame them so). Opens a new
// connection when the server ends one (it caps requests per connection).
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int port) : port_(port) { open(); }
  ~LoopbackConnection() { ::close(fd_); }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // The status and body of one POST; status 0 when the exchange broke.
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    auto answer = exchange(path, body);
    if (closing_) {
      ::close(fd_);
      buffer_.clear();
      open();
    }
    return answer;
  }

 private:
  void open() {
    closing_ = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // No wait without a deadline, but one only a hung server meets: on a busy
    // machine the Node.js peer's first answers take many seconds.
    timeval timeout{std::chrono::seconds(vesk::testing::kHungAfterIdle).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }

  std::pair<int, std::string> exchange(const std::string& path, const std::string& body) {
    const std::string head = "POST " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Accept: application/json, text/event-stream\r\nX-Api-Key: bench-key:bench-token\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    if (!send_all(head + body)) return {0, {}};
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return {0, {}};
    }
    const int status = std::atoi(buffer_.c_str() + 9);
    const std::string lower_head = lower(buffer_.substr(0, head_end));
    closing_ = lower_head.find("connection: close") != std::string::npos;
    const auto length_at = lower_head.find("content-length:");
    if (length_at == std::string::npos) return {0, {}};
    std::size_t length = 0;
    auto digits = lower_head.c_str() + length_at + 15;
    while (*digits == ' ') ++digits;
    std::from_chars(digits, lower_head.c_str() + lower_head.size(), length);
    while (buffer_.size() < head_end + 4 + length) {
      if (!receive()) return {0, {}};
    }
    std::string answer = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return {status, std::move(answer)};
  }

  static std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool receive() {
    char chunk[16384];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  bool closing_ = false;
  std::string buffer_;
};

// The build writes the source tree's absolute path in: __FILE__ may be
// relative to the build directory (ccache's base-dir rewrite), which only
// works when the benchmark starts there.
std::filesystem::path conformance_dir() {
  if (const char* dir = std::getenv("VESK_MCP_CONFORMANCE_DIR")) return dir;
  return VESK_MCP_CONFORMANCE_DIR;
}

class VeskServer {
 public:
  VeskServer() {
    auto server = std::make_shared<mcp::Server>("vesk_bench");
    server->add_tool(mcp::make_tool(
        "echo", "Echoes the text.", "echo", {{"text", vesk::record::Type::str()}},
        vesk::record::Type::map(vesk::record::Type::str(), vesk::record::Type::any()),
        [](mcp::Context&, const json::Object& args) -> json::Value {
          return json::Object{{"data", json::Object{{"text", args.at("text")}}}, {"meta", nullptr}};
        }));
    root_->mount("/bench", mcp::make_http_app(server));
    root_->post("/fixed", [](vesk::web::Request&) {
      return vesk::web::plain_response(
          R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"data\":{\"text\":\"hello\"},)"
          R"(\"meta\":null}"}],"isError":false,"structuredContent":{"data":{"text":"hello"},"meta":null}}})",
          200, "application/json");
    });
    http_ = std::make_unique<vesk::web::HttpServer>(root_, vesk::web::ServerSettings{});
    port_ = http_->start("127.0.0.1", 0);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::shared_ptr<vesk::web::App>& app() const { return root_; }

 private:
  std::shared_ptr<vesk::web::App> root_ = std::make_shared<vesk::web::App>();
  std::unique_ptr<vesk::web::HttpServer> http_;
  int port_ = 0;
};

struct EchoRequest {
  std::string text;
  static const vesk::record::RecordType& record_type() {
    static const auto type =
        vesk::record::Record<EchoRequest>("EchoRequest").field(&EchoRequest::text, "text").build();
    return *type;
  }
};

class EchoPlugin : public vesk::handler::Plugin {
 public:
  EchoPlugin() : Plugin({"bench", "1", "", ""}, std::make_shared<vesk::handler::Router>()) {
    (void)router()->post("/echo")(vesk::handler::make_route(
        "echo", "Echoes the text.",
        [](const EchoRequest& request, const vesk::handler::ExposedDefaultHeaders&) {
          return json::Value(json::Object{{"text", request.text}});
        },
        {vesk::handler::param("request"), vesk::handler::param("headers")}));
  }
};

// The plugin's MCP server as the assembled server builds it, without the
// key check (a client lookup would measure the store, not MCP).
class VeskRouteServer {
 public:
  VeskRouteServer() {
    namespace hm = vesk::handler::mcp;
    hm::McpGenerator generator(vesk::mcp_sign_in::McpSettings{});
    const auto& generated = generator.generate_mcp_servers({"bench"});
    handler_ = std::make_unique<hm::McpWebAppHandler>(root_, generated.mcps, generated.mcp_apps);
    handler_->initialize_plugin(plugin_);
    http_ = std::make_unique<vesk::web::HttpServer>(root_, vesk::web::ServerSettings{});
    port_ = http_->start("127.0.0.1", 0);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::shared_ptr<vesk::web::App>& app() const { return root_; }

 private:
  std::shared_ptr<vesk::web::App> root_ = std::make_shared<vesk::web::App>();
  EchoPlugin plugin_;
  std::unique_ptr<vesk::handler::mcp::McpWebAppHandler> handler_;
  std::unique_ptr<vesk::web::HttpServer> http_;
  int port_ = 0;
};

class SdkPeer {
 public:
  SdkPeer() {
    const auto node = vesk::testing::find_on_path("node");
    const auto script = conformance_dir() / "sdk_peer_server.mjs";
    if (!node) {
      problem_ = "node is not installed";
      return;
    }
    if (!std::filesystem::exists(conformance_dir() / "node_modules" / "@modelcontextprotocol" / "sdk")) {
      problem_ = "run npm ci in " + conformance_dir().string();
      return;
    }
    process_.emplace(std::vector<std::string>{*node, script.string()});
    const auto line = process_->read_line(vesk::testing::kHungAfterIdle);
    if (!line || !line->starts_with("PORT ")) {
      problem_ = "the SDK peer did not start";
      return;
    }
    port_ = std::atoi(line->c_str() + 5);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  std::optional<vesk::testing::ChildProcess> process_;
  int port_ = 0;
  std::string problem_;
};

// Started on first use and kept for the whole run.
VeskServer& vesk_server() {
  static VeskServer server;
  return server;
}
VeskRouteServer& vesk_route_server() {
  static VeskRouteServer server;
  return server;
}
SdkPeer& sdk_peer() {
  static SdkPeer peer;
  return peer;
}

void run_calls(benchmark::State& state, int port, const std::string& path, const std::string& call = kCall) {
  LoopbackConnection connection(port);
  for (auto _ : state) {
    const auto [status, body] = connection.post(path, call);
    if (status != 200 || body.find("hello") == std::string::npos) {
      state.SkipWithError(("unexpected answer " + std::to_string(status) + ": " + body).c_str());
      break;
    }
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// The head the load client sends, so both ways of calling see the same request.
const vesk::web::Headers kCallHeaders{{"Content-Type", "application/json"},
                                      {"Accept", "application/json, text/event-stream"},
                                      {"X-Api-Key", "bench-key:bench-token"}};

void run_calls_in_process(benchmark::State& state, const std::shared_ptr<vesk::web::App>& app,
                          const std::string& call) {
  const vesk::web::InProcessClient client(app);
  for (auto _ : state) {
    const auto response = client.post("/bench/mcp", call, kCallHeaders);
    if (response.status != 200 || response.body.find("hello") == std::string::npos) {
      state.SkipWithError(("unexpected answer " + std::to_string(response.status) + ": " + response.body).c_str());
      break;
    }
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// The route tool logs two info lines per call; a server under load runs at warn.
void quiet_logs() {
  static std::once_flag once;
  std::call_once(once, [] { vesk::host::configure_logging("warn"); });
}

void BM_ToolsCall_Vesk(benchmark::State& state) {
  quiet_logs();
  run_calls(state, vesk_server().port(), "/bench/mcp");
}
BENCHMARK(BM_ToolsCall_Vesk)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

void BM_ToolsCall_VeskRoute(benchmark::State& state) {
  quiet_logs();
  run_calls(state, vesk_route_server().port(), "/bench/mcp", kRouteCall);
}
BENCHMARK(BM_ToolsCall_VeskRoute)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

void BM_FixedAnswer(benchmark::State& state) { run_calls(state, vesk_server().port(), "/fixed"); }
BENCHMARK(BM_FixedAnswer)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

void BM_ToolsCall_Vesk_InProcess(benchmark::State& state) {
  quiet_logs();
  run_calls_in_process(state, vesk_server().app(), kCall);
}
BENCHMARK(BM_ToolsCall_Vesk_InProcess)->MinTime(1.0);

void BM_ToolsCall_VeskRoute_InProcess(benchmark::State& state) {
  quiet_logs();
  run_calls_in_process(state, vesk_route_server().app(), kRouteCall);
}
BENCHMARK(BM_ToolsCall_VeskRoute_InProcess)->MinTime(1.0);

void BM_ToolsCall_SdkPeer(benchmark::State& state) {
  auto& peer = sdk_peer();
  if (!peer.problem().empty()) {
    state.SkipWithError(("SDK peer skipped: " + peer.problem()).c_str());
    return;
  }
  run_calls(state, peer.port(), "/mcp");
}
BENCHMARK(BM_ToolsCall_SdkPeer)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

}  // namespace
