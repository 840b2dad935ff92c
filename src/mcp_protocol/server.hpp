#pragma once
// One MCP server: a name, an optional authentication provider and a tool
// registry that may grow while requests are served. It answers JSON-RPC
// messages; the HTTP side lives in http_app.hpp.

#include "host/runtime/mutex.hpp"
#include "host/runtime/permit.hpp"
#include "json/json.hpp"
#include "mcp_protocol/access_token.hpp"
#include "mcp_protocol/auth_provider.hpp"
#include "mcp_protocol/caller_check.hpp"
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

// What one tools/call gave. The tool's value is kept once: the answer's text content
// and its structured content are both written from it.
struct ToolResult {
  json::Value value;  // the tool's value, or the failure's text (a string) when is_error
  bool is_error = false;
  bool structured = false;  // also given as "structuredContent"
};

// Appends the `tools/call` result: {"content": [{"type": "text", "text": ...}], "isError": bool}
// and "structuredContent" when structured. The text is the value's compact JSON (a
// failure's text as it is), written straight into the answer.
void append_tool_result(std::string& out, const ToolResult& result);

class Server {
 public:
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
  [[nodiscard]] std::shared_ptr<const Tool> find_tool(std::string_view name) const;
  // In the order they were added.
  [[nodiscard]] std::vector<std::shared_ptr<const Tool>> tools() const;

  // The key check of the request's caller (the completion of its headers and
  // the key store's verdict), run once per request by check_caller. Without
  // one, every caller passes and each tool checks what it needs itself.
  void set_caller_check(CallerCheck check);
  // The one check of `request`'s caller: the provider's token (its refusal
  // is thrown, as the endpoint refuses what the provider refuses), then the
  // key check, whose verdict is kept, refusal included.
  [[nodiscard]] CheckedCaller check_caller(web::Request& request) const;

  // Answers one JSON-RPC message (an element of a batch or a whole body): appends
  // the answer's JSON text to `out`, or nothing (false) for a notification or a
  // client's response. `request` (may be null) and `access_token` go into the
  // context of a tool call.
  bool answer_message(std::string& out, const json::Value& message, web::Request* request,
                      const std::shared_ptr<AccessToken>& access_token) const;
  // The same answer as a text of its own.
  [[nodiscard]] std::optional<std::string> handle_message(const json::Value& message, web::Request* request,
                                                          const std::shared_ptr<AccessToken>& access_token) const;

  // The whole answer (200, JSON, gzip-encoded when `gzip`) to `message` when
  // it is a well-formed tools/list request: the tool list is serialized and
  // compressed once per set of tools and its bytes reused. std::nullopt for
  // any other message, which handle_message answers.
  [[nodiscard]] std::optional<web::Response> prepared_answer(const json::Value& message, bool gzip) const;

  // The result of one call, structured for a tool with an output schema that gave an
  // object; a failure of the tool is an error result. Throws RpcError for an unknown tool.
  [[nodiscard]] ToolResult call_tool(std::string_view name, const json::Object& arguments, Context& ctx) const;

 private:
  [[nodiscard]] ToolResult run_tool_call(const json::Value* params, web::Request* request,
                                         const std::shared_ptr<AccessToken>& access_token) const;
  // The tool of that name, or null. Tools are only ever added and each is held
  // for the server's life, so a call borrows its tool instead of counting
  // itself among its owners on a count every carrier would share.
  [[nodiscard]] const Tool* tool_named(std::string_view name) const;
  [[nodiscard]] json::Value dispatch(std::string_view method, const json::Value* params) const;
  [[nodiscard]] json::Value initialize(const json::Value* params) const;
  [[nodiscard]] json::Value list_tools() const;

  std::string name_;
  std::string version_;
  std::shared_ptr<AuthProvider> auth_provider_;

  mutable host::runtime::SharedThreadMutex mutex_;
  std::vector<std::shared_ptr<const Tool>> tools_ VESK_GUARDED_BY(mutex_);
  // Looked up by the name the message holds, without making a string of it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, std::shared_ptr<const Tool>, NameHash, std::equal_to<>> by_name_
      VESK_GUARDED_BY(mutex_);
  CallerCheck caller_check_ VESK_GUARDED_BY(mutex_);

  // The serialized tools/list array and how many tools it covers; tools are
  // only ever added, so it stays right while their number is the same.
  struct ListedTools {
    std::size_t count = 0;
    std::string text;  // the answer after the id: the list and the closing braces
    std::optional<web::GzipTail> packed;
  };
  // The tool list as written for the tools there are now (written anew once
  // their count changed).
  [[nodiscard]] std::shared_ptr<const ListedTools> listed_tools() const;
  mutable host::runtime::ThreadMutex listed_mutex_;  // held only to swap the pointer
  mutable std::shared_ptr<const ListedTools> listed_ VESK_GUARDED_BY(listed_mutex_);
};

}  // namespace vesk::mcp_protocol
