#pragma once
// One MCP server: a name, an optional authentication provider and a tool
// registry that may grow while requests are served. It answers JSON-RPC
// messages; the HTTP side lives in http_app.hpp.

#include "host/runtime/mutex.hpp"
#include "json/json.hpp"
#include "mcp_protocol/access_token.hpp"
#include "mcp_protocol/auth_provider.hpp"
#include "mcp_protocol/tool.hpp"
#include "web/content_coding.hpp"
#include "web/response.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::web {
struct Request;
}

namespace vesk::mcp_protocol {

class Server {
 public:
  // Decides whether the caller of a request may have a batch served; refuses
  // by throwing (a host::VeskException or web::ErrorAnswer with its status).
  using BatchCallerCheck = std::function<void(web::Request* request, const std::shared_ptr<AccessToken>& access_token)>;

  explicit Server(std::string name, std::shared_ptr<AuthProvider> auth_provider = nullptr,
                  std::string version = "1.0.0");
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& version() const noexcept { return version_; }
  [[nodiscard]] const std::shared_ptr<AuthProvider>& auth_provider() const noexcept { return auth_provider_; }

  // Throws std::invalid_argument when a tool of that name is already there:
  // one tool never silently replaces another.
  void add_tool(Tool tool);
  [[nodiscard]] bool has_tool(std::string_view name) const;
  [[nodiscard]] std::shared_ptr<const Tool> find_tool(std::string_view name) const;
  // In the order they were added.
  [[nodiscard]] std::vector<std::shared_ptr<const Tool>> tools() const;

  // A batch runs many calls for one request, so its caller is checked once,
  // before the first call, rather than by each tool (or, for tools/list, not
  // at all). Without a check set, batches are served like single messages.
  void set_batch_caller_check(BatchCallerCheck check);
  void check_batch_caller(web::Request* request, const std::shared_ptr<AccessToken>& access_token) const;

  // Answers one JSON-RPC message (an element of a batch or a whole body): the
  // answer, or nothing for a notification or a client's response. `request`
  // (may be null) and `access_token` go into the context of a tool call.
  [[nodiscard]] std::optional<json::Object> handle_message(const json::Value& message, web::Request* request,
                                                           const std::shared_ptr<AccessToken>& access_token) const;

  // The whole answer (200, JSON, gzip-encoded when `gzip`) to `message` when
  // it is a well-formed tools/list request: the tool list is serialized and
  // compressed once per set of tools and its bytes reused. std::nullopt for
  // any other message, which handle_message answers.
  [[nodiscard]] std::optional<web::Response> prepared_answer(const json::Value& message, bool gzip) const;

  // The `tools/call` result of one call: {"content": [...], "isError": bool}
  // and "structuredContent" for a tool with an output schema. Throws RpcError
  // for an unknown tool.
  [[nodiscard]] json::Object call_tool(std::string_view name, const json::Object& arguments, Context& ctx) const;

 private:
  [[nodiscard]] json::Value dispatch(std::string_view method, const json::Value* params, web::Request* request,
                                     const std::shared_ptr<AccessToken>& access_token) const;
  [[nodiscard]] json::Value initialize(const json::Value* params) const;
  [[nodiscard]] json::Value list_tools() const;

  std::string name_;
  std::string version_;
  std::shared_ptr<AuthProvider> auth_provider_;

  mutable host::runtime::SharedMutex mutex_;
  std::vector<std::shared_ptr<const Tool>> tools_;
  std::unordered_map<std::string, std::shared_ptr<const Tool>> by_name_;
  BatchCallerCheck batch_caller_check_;

  // The serialized tools/list array and how many tools it covers; tools are
  // only ever added, so it stays right while their number is the same.
  struct ListedTools {
    std::size_t count = 0;
    std::string text;  // the answer after the id: the list and the closing braces
    std::optional<web::GzipTail> packed;
  };
  mutable host::runtime::Mutex listed_mutex_;  // held only to swap the pointer
  mutable std::shared_ptr<const ListedTools> listed_;
};

}  // namespace vesk::mcp_protocol
