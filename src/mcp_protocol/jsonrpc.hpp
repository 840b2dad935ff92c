#pragma once
// JSON-RPC 2.0 as MCP uses it: the standard error codes, an exception that
// carries one, and the shapes of the two kinds of answer.

#include "json/json.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::mcp_protocol {

enum class ErrorCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  // Transport-level refusals (bad Origin, wrong HTTP method, bad version header),
  // as the reference SDK answers them.
  kServerError = -32000,
};

// Thrown by method handlers; becomes the "error" member of the answer.
class RpcError : public std::runtime_error {
 public:
  RpcError(ErrorCode code, std::string message, std::optional<json::Value> data = std::nullopt)
      : std::runtime_error(std::move(message)), code_(code), data_(std::move(data)) {}

  [[nodiscard]] ErrorCode code() const noexcept { return code_; }
  [[nodiscard]] const std::optional<json::Value>& data() const noexcept { return data_; }

 private:
  ErrorCode code_;
  std::optional<json::Value> data_;
};

// {"jsonrpc": "2.0", "id": id, "result": result}
[[nodiscard]] json::Object result_message(const json::Value& id, json::Value result);
// {"jsonrpc": "2.0", "id": id, "error": {"code", "message"[, "data"]}}; id null
// when the request's id could not be read.
[[nodiscard]] json::Object error_message(const json::Value& id, ErrorCode code, std::string_view message,
                                         const std::optional<json::Value>& data = std::nullopt);

}  // namespace vesk::mcp_protocol
