#include "mcp_protocol/server.hpp"

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/cpu_steps.hpp"
#include "mcp_protocol/jsonrpc.hpp"
#include "mcp_protocol/versions.hpp"
#include "web/errors.hpp"
#include "web/stop_answer.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

namespace vesk::mcp_protocol {
namespace {

bool is_valid_id(const json::Value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

ToolResult error_result(std::string_view text) { return {.value = json::String(text), .is_error = true}; }

bool append_message(std::string& out, const json::Object& message) {
  json::append_dump(out, message);
  return true;
}

const json::Object* object_params(const json::Value* params) {
  if (params == nullptr || params->is_null()) return nullptr;
  if (!params->is_object()) throw RpcError(ErrorCode::kInvalidParams, "Invalid params: params must be an object");
  return &params->get_object();
}

// A tool's description (its schemas as JSON) is a few thousand machine steps.
constexpr std::size_t kStepsPerDescribedTool = host::runtime::CpuSteps::kStepsPerLook / 8;

constexpr std::string_view kResultHead = R"({"content":[{"type":"text","text":)";
constexpr std::string_view kStructured = R"(,"structuredContent":)";

// Most a value's compact text may take to be written once and read back for its
// literal: past it the text would be held twice over in a large answer.
constexpr std::size_t kSmallTextBytes = 16 * 1024;
// Values nested deeper are taken as large rather than walked on the caller's stack.
constexpr int kSmallDepth = 16;

// Takes from `room` the most the compact text of `value` can take (every string
// byte escaped as \u00XX, every number at its longest); false once that passes
// `room`, so a large value is given up on after a glance at its start.
bool fits_small(const json::Value& value, std::size_t& room, int depth) {
  const auto take = [&room](std::size_t bytes) {
    if (bytes > room) return false;
    room -= bytes;
    return true;
  };
  switch (value.kind()) {
    case boost::json::kind::string:
      return take(6 * value.get_string().size() + 2);
    case boost::json::kind::array:
      if (depth >= kSmallDepth || !take(2)) return false;
      for (const auto& item : value.get_array()) {
        if (!take(1) || !fits_small(item, room, depth + 1)) return false;
      }
      return true;
    case boost::json::kind::object:
      if (depth >= kSmallDepth || !take(2)) return false;
      for (const auto& member : value.get_object()) {
        if (!take(6 * member.key().size() + 4) || !fits_small(member.value(), room, depth + 1)) return false;
      }
      return true;
    default:
      return take(32);  // a number, true, false or null
  }
}

// The text is written once, and its literal (only its quotes and backslashes
// need escaping: compact text escapes everything else) made from it.
void append_small_tool_result(std::string& out, const ToolResult& result, std::string_view flag, std::size_t most) {
  std::string text;
  text.reserve(most);
  json::append_dump(text, result.value);
  const auto specials = static_cast<std::size_t>(std::ranges::count(text, '"') + std::ranges::count(text, '\\'));
  out.reserve(out.size() + kResultHead.size() + text.size() + specials + 2 + flag.size() +
              (result.structured ? kStructured.size() + text.size() : 0) + 1);
  out += kResultHead;
  out.push_back('"');
  json::append_compact_as_string_text(out, text);
  out.push_back('"');
  out += flag;
  if (result.structured) {
    out += kStructured;
    out += text;
  }
  out.push_back('}');
}

}  // namespace

void append_tool_result(std::string& out, const ToolResult& result) {
  const std::string_view flag = result.is_error ? R"(}],"isError":true)" : R"(}],"isError":false)";
  if (result.is_error) {
    out += kResultHead;
    json::append_dump(out, result.value);
    out += flag;
    out.push_back('}');
    return;
  }
  std::size_t room = kSmallTextBytes;
  if (fits_small(result.value, room, 0)) {
    append_small_tool_result(out, result, flag, kSmallTextBytes - room);
    return;
  }
  // The answer may be most of what the request holds: room for exactly it is taken
  // once, rather than grown by doubling with the old and new copies held at once,
  // and the text is written in pieces, never held whole beside the answer.
  const json::DumpSize size = json::dump_size(result.value);
  out.reserve(out.size() + kResultHead.size() + size.quoted + flag.size() +
              (result.structured ? kStructured.size() + size.text : 0) + 8);
  out += kResultHead;
  json::append_dump_quoted(out, result.value);
  out += flag;
  if (result.structured) {
    out += kStructured;
    json::append_dump(out, result.value);
  }
  out.push_back('}');
}

Server::Server(std::string name, std::shared_ptr<AuthProvider> auth_provider, std::string version)
    : name_(std::move(name)), version_(std::move(version)), auth_provider_(std::move(auth_provider)) {}

void Server::add_tool(Tool tool) {
  auto shared = std::make_shared<const Tool>(std::move(tool));
  std::unique_lock lock(mutex_);
  if (by_name_.contains(shared->name)) {
    throw std::invalid_argument("Tool " + shared->name + " is already registered on MCP server " + name_);
  }
  by_name_.emplace(shared->name, shared);
  tools_.push_back(std::move(shared));
}

void Server::set_caller_check(CallerCheck check) {
  std::unique_lock lock(mutex_);
  caller_check_ = std::move(check);
}

CheckedCaller Server::check_caller(web::Request& request) const {
  CheckedCaller caller;
  if (auth_provider_) caller.access_token = auth_provider_->authenticate(request);
  CallerCheck check;
  {
    std::shared_lock lock(mutex_);
    check = caller_check_;
  }
  if (!check) return caller;
  try {
    caller.verified.emplace(check(&request, caller.access_token));
  } catch (const std::exception&) {
    caller.refusal = std::current_exception();
  }
  return caller;
}

std::shared_ptr<const Tool> Server::find_tool(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

const Tool* Server::tool_named(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second.get();
}

std::vector<std::shared_ptr<const Tool>> Server::tools() const {
  std::shared_lock lock(mutex_);
  return tools_;
}

std::optional<std::string> Server::handle_message(const json::Value& message, web::Request* request,
                                                  const std::shared_ptr<AccessToken>& access_token) const {
  std::string out;
  if (!answer_message(out, message, request, access_token)) return std::nullopt;
  return out;
}

bool Server::answer_message(std::string& out, const json::Value& message, web::Request* request,
                            const std::shared_ptr<AccessToken>& access_token) const {
  if (!message.is_object()) {
    return append_message(
        out, error_message(nullptr, ErrorCode::kInvalidRequest, "Invalid Request: a message must be a JSON object"));
  }
  const auto& object = message.get_object();
  const auto* id = object.if_contains("id");
  const auto* method = object.if_contains("method");
  const auto* version = object.if_contains("jsonrpc");
  // An id we cannot echo is answered with null, as JSON-RPC asks.
  static const json::Value kNullId(nullptr);
  const json::Value& answer_id = id != nullptr && is_valid_id(*id) ? *id : kNullId;

  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    return append_message(out, error_message(answer_id, ErrorCode::kInvalidRequest,
                                             "Invalid Request: jsonrpc must be \"2.0\""));
  }
  if (method == nullptr) {
    // A client's answer to a request of ours; we send none, so there is nothing to match.
    if (id != nullptr && (object.contains("result") || object.contains("error"))) return false;
    return append_message(out,
                          error_message(answer_id, ErrorCode::kInvalidRequest, "Invalid Request: method is missing"));
  }
  if (!method->is_string()) {
    return append_message(
        out, error_message(answer_id, ErrorCode::kInvalidRequest, "Invalid Request: method must be a string"));
  }
  if (id != nullptr && !is_valid_id(*id)) {
    return append_message(out, error_message(nullptr, ErrorCode::kInvalidRequest,
                                             "Invalid Request: id must be a string or an integer"));
  }
  const std::string_view name = method->get_string();
  if (id == nullptr) {
    // Notifications get no answer whatever they say; we act on none of them.
    return false;
  }
  try {
    if (name == "tools/call") {
      const ToolResult result = run_tool_call(object.if_contains("params"), request, access_token);
      // Laid out as result_message lays it out.
      out += R"({"jsonrpc":"2.0","id":)";
      json::append_dump(out, *id);
      out += R"(,"result":)";
      append_tool_result(out, result);
      out.push_back('}');
      return true;
    }
    if (name == "tools/list") {
      (void)object_params(object.if_contains("params"));
      // From the list as written once for every caller: each list of a batch
      // copies that text, rather than describing every tool again into a
      // tree of its own (many times the text) before writing it.
      out += R"({"jsonrpc":"2.0","id":)";
      json::append_dump(out, *id);
      out += R"(,"result":{"tools":)";
      out += listed_tools()->text;
      return true;
    }
    return append_message(out, result_message(*id, dispatch(name, object.if_contains("params"))));
  } catch (const RpcError& e) {
    return append_message(out, error_message(*id, e.code(), e.what(), e.data()));
  }
}

ToolResult Server::run_tool_call(const json::Value* params, web::Request* request,
                                 const std::shared_ptr<AccessToken>& access_token) const {
  const auto* p = object_params(params);
  const auto* tool_name = p != nullptr ? p->if_contains("name") : nullptr;
  if (tool_name == nullptr || !tool_name->is_string()) {
    throw RpcError(ErrorCode::kInvalidParams, "Invalid params: name must be a string");
  }
  const auto* arguments = p->if_contains("arguments");
  if (arguments != nullptr && !arguments->is_null() && !arguments->is_object()) {
    throw RpcError(ErrorCode::kInvalidParams, "Invalid params: arguments must be an object");
  }
  static const json::Object kNoArguments;
  Context ctx(request, access_token);
  return call_tool(tool_name->get_string(),
                   arguments != nullptr && arguments->is_object() ? arguments->get_object() : kNoArguments, ctx);
}

json::Value Server::dispatch(std::string_view method, const json::Value* params) const {
  if (method == "tools/list") {
    (void)object_params(params);
    return list_tools();
  }
  if (method == "initialize") return initialize(params);
  if (method == "ping") return json::Object{};
  throw RpcError(ErrorCode::kMethodNotFound, "Method not found: " + std::string(method));
}

json::Value Server::initialize(const json::Value* params) const {
  const auto* p = object_params(params);
  const auto* requested = p != nullptr ? p->if_contains("protocolVersion") : nullptr;
  if (requested == nullptr || !requested->is_string()) {
    throw RpcError(ErrorCode::kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  json::Object result;
  result["protocolVersion"] = json::String(negotiate_protocol_version(requested->get_string()));
  // The tool list can grow while serving, but a stateless server has no
  // stream to announce it on.
  result["capabilities"] = json::Object{{"tools", json::Object{{"listChanged", false}}}};
  result["serverInfo"] = json::Object{{"name", name_}, {"version", version_}};
  return result;
}

json::Value Server::list_tools() const {
  json::Array list;
  // A plugin's tools with their schemas take milliseconds to describe: the
  // carrier's other work takes its turns meanwhile. The list is owed once
  // asked for, so it is never cut short.
  host::runtime::CpuSteps steps{host::runtime::CpuSteps::kTurnsOnly};
  for (const auto& tool : tools()) {
    list.push_back(describe_tool(*tool));
    steps.step(kStepsPerDescribedTool);
  }
  return json::Object{{"tools", std::move(list)}};
}

std::shared_ptr<const Server::ListedTools> Server::listed_tools() const {
  std::vector<std::shared_ptr<const Tool>> current;
  {
    std::shared_lock lock(mutex_);
    current = tools_;
  }
  std::shared_ptr<const ListedTools> listed;
  {
    std::lock_guard lock(listed_mutex_);
    listed = listed_;
  }
  if (listed && listed->count == current.size()) return listed;
  json::Array list;
  for (const auto& tool : current) list.push_back(describe_tool(*tool));
  auto built = std::make_shared<ListedTools>();
  built->count = current.size();
  built->text = json::dump(json::Value(std::move(list))) + "}}";
  built->packed.emplace(built->text);
  std::lock_guard lock(listed_mutex_);
  if (!listed_ || listed_->count <= built->count) listed_ = built;
  return built;
}

std::optional<web::Response> Server::prepared_answer(const json::Value& message, bool gzip) const {
  if (!message.is_object()) return std::nullopt;
  const auto& object = message.get_object();
  // The method first: most messages are calls, and are told apart by it alone.
  const auto* method = object.if_contains("method");
  if (method == nullptr || !method->is_string() || method->get_string() != "tools/list") return std::nullopt;
  const auto* id = object.if_contains("id");
  const auto* version = object.if_contains("jsonrpc");
  const auto* params = object.if_contains("params");
  if (id == nullptr || !is_valid_id(*id) || version == nullptr || !version->is_string() ||
      version->get_string() != "2.0" || (params != nullptr && !params->is_null() && !params->is_object())) {
    return std::nullopt;
  }
  const std::shared_ptr<const ListedTools> listed = listed_tools();
  // As result_message lays it out, the id first: only that part changes.
  const std::string head = R"({"jsonrpc":"2.0","id":)" + json::dump(*id) + R"(,"result":{"tools":)";
  if (gzip && head.size() <= 0xffff) {
    return web::plain_response(listed->packed->gzip_after(head), 200, "application/json",
                               {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}});
  }
  std::string answer;
  answer.reserve(head.size() + listed->text.size());
  answer += head;
  answer += listed->text;
  return web::plain_response(std::move(answer), 200, "application/json");
}

ToolResult Server::call_tool(std::string_view name, const json::Object& arguments, Context& ctx) const {
  const Tool* const tool = tool_named(name);
  if (tool == nullptr) throw RpcError(ErrorCode::kInvalidParams, "Unknown tool: " + std::string(name));
  // Made in place: assigning a value held by another storage would copy it.
  std::optional<json::Value> value;
  try {
    value.emplace(tool->function(ctx, arguments));
  } catch (const RpcError&) {
    throw;
  } catch (const host::VeskException& e) {
    return error_result(e.what());
  } catch (const host::runtime::WorkStopped& stopped) {
    return error_result(web::stop_answer(stopped).detail);
  } catch (const web::HttpError& e) {
    return error_result(e.detail());
  } catch (const std::exception& e) {
    // The text of an unexpected failure may carry what the failed call held
    // (URLs, credentials): the caller and the log get its kind only.
    host::logger("mcp")->error("Tool {} of MCP server {} failed with an unexpected {}", tool->name, name_,
                               typeid(e).name());
    return error_result("Error executing tool " + tool->name);
  } catch (...) {
    host::logger("mcp")->error("Tool {} of MCP server {} failed with an unexpected exception", tool->name, name_);
    return error_result("Error executing tool " + tool->name);
  }
  const bool structured = tool->output_schema && value->is_object();
  ToolResult result{.value = json::Value(std::move(*value)), .is_error = false, .structured = structured};
  return result;
}

}  // namespace vesk::mcp_protocol
