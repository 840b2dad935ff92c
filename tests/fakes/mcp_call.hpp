#pragma once
// One JSON-RPC call on a plugin's MCP server, as the end-to-end test servers
// make it: the answer comes as JSON or as an event stream, and the message is
// what tests look at either way.

#include "fakes/hang_guard.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

namespace vesk::fakes {

// `url` is the MCP endpoint ("…/<plugin>/mcp"); a non-200 answer is a test failure.
[[nodiscard]] inline json::Value mcp_call(http::Client& client, std::string url, const std::string& api_key,
                                          const std::string& token, const std::string& method, json::Object params) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("Accept", "application/json, text/event-stream");
  request.headers.add("X-Api-Key", api_key);
  request.headers.add("Authorization", "Bearer " + token);
  request.body =
      http::JsonBody{json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}};
  request.timeout = vesk::testing::kHangGuard;
  const http::Response response = client.perform(request);
  EXPECT_EQ(response.status, 200) << response.body;
  std::string text = response.body;
  // An event-stream answer carries the message on its "data: " line.
  if (const auto data = text.find("data: "); data != std::string::npos) {
    text = text.substr(data + 6);
    text = text.substr(0, text.find('\n'));
  }
  return json::parse(text);
}

}  // namespace vesk::fakes
