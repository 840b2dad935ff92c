#include "mcp_protocol/jsonrpc.hpp"

namespace vesk::mcp_protocol {

json::Object result_message(const json::Value& id, json::Value result) {
  json::Object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

json::Object error_message(const json::Value& id, ErrorCode code, std::string_view text,
                           const std::optional<json::Value>& data) {
  json::Object error;
  error["code"] = static_cast<int>(code);
  error["message"] = json::String(text);
  if (data) error["data"] = *data;
  json::Object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = std::move(error);
  return message;
}

}  // namespace vesk::mcp_protocol
