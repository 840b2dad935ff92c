#pragma once
// The streamable-HTTP transport of one MCP server, served statelessly: every
// POST carries one JSON-RPC message (or a batch) and gets its answers as
// application/json; no session id is issued and no server-sent stream is
// opened, so GET and DELETE answer 405.

#include "mcp_protocol/origin_policy.hpp"
#include "mcp_protocol/server.hpp"
#include "web/app.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vesk::mcp_protocol {

struct HttpAppOptions {
  // Where the endpoint sits inside the application: "/mcp", or "" for the
  // application's root.
  std::string endpoint_path = "/mcp";
  OriginPolicy origins;
  // Most messages one batch may hold; a longer batch is refused whole (400)
  // before anything in it runs.
  std::size_t max_batch_length = kDefaultMaxBatchLength;
  // Most bytes the answers of one batch may hold: once the answers written reach
  // it, each request left in the batch is answered with an error naming the bound
  // instead of being run. One answer may pass it; a single answer is bounded by
  // what its tool may read.
  std::size_t max_batch_answer_bytes = kDefaultMaxBatchAnswerBytes;
  // How long one POST may keep working. The transport cannot tell us when a
  // client has gone, so the deadline is what stops work for it: calls of a
  // batch not yet started when it passes are answered as timed out instead of
  // being run. A call already running starts no new fan-out item or page
  // once it passes (host::runtime::RequesterStopped), unless its tool has a
  // longer time of its own, which it keeps.
  std::chrono::milliseconds request_deadline = kDefaultRequestDeadline;
  // Most body bytes (after content decoding) of a caller a batch would not
  // be served for (no valid key): room for a full batch of the messages such
  // a caller can send (initialize, tools/list, ping, public tools). A longer
  // body is refused with 413 before it is decoded or parsed; the transport
  // applies the bound from the head, before reading the body.
  std::size_t max_keyless_body_bytes = kDefaultMaxKeylessBodyBytes;

  static constexpr std::size_t kDefaultMaxBatchLength = 20;
  static constexpr std::size_t kDefaultMaxBatchAnswerBytes = std::size_t{64} << 20;
  static constexpr std::size_t kDefaultMaxKeylessBodyBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kDefaultRequestDeadline = std::chrono::seconds(120);
};

// The application of `server`; mount it under a prefix of the web application.
// The server's authentication provider, when it has one, installs its routes
// and middleware here and authenticates every POST.
[[nodiscard]] std::shared_ptr<web::App> make_http_app(std::shared_ptr<const Server> server, HttpAppOptions options = {});

}  // namespace vesk::mcp_protocol
