// fuzz-links: vesk_mcp_protocol
// Arbitrary bytes as the body of a POST to an MCP endpoint, served through the
// HTTP application as a caller's request is: single messages and batches,
// tools listed and called with arguments checked against their record. Every
// body gets a JSON-RPC answer (or none, 202) with a status the protocol
// allows; nothing unexpected escapes the application.

#include "fuzz/harness/fuzz_input.hpp"
#include "json/json.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/jsonrpc.hpp"
#include "mcp_protocol/server.hpp"
#include "record/errors.hpp"
#include "record/record_type.hpp"
#include "record/validate.hpp"
#include "web/in_process_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace vesk;

record::RecordTypePtr note_type() {
  static const auto type = record::RecordBuilder("Note")
                               .field("text", record::Type::str(), {.max_length = 64})
                               .field("tags", record::Type::list(record::Type::str()), {.default_value = json::Array()})
                               .field("times", record::Type::integer(), {.default_value = 1, .ge = 1, .le = 3})
                               .build();
  return type;
}

std::shared_ptr<mcp_protocol::Server> make_server() {
  auto server = std::make_shared<mcp_protocol::Server>("fuzz");
  const record::Type note = record::Type::record(note_type());
  server->add_tool(mcp_protocol::make_tool(
      "note", "Checks a note.", "note", {{"note", note}, {"extra", record::Type::any(), json::Value(nullptr)}},
      record::Type::map(record::Type::str(), record::Type::any()),
      [note](mcp_protocol::Context&, const json::Object& arguments) -> json::Value {
        const json::Value* given = arguments.if_contains("note");
        if (given == nullptr) throw mcp_protocol::RpcError(mcp_protocol::ErrorCode::kInvalidParams, "note is missing");
        try {
          return json::Object{{"note", record::validate_value(note, *given)}};
        } catch (const record::ValidationError& e) {
          throw mcp_protocol::RpcError(mcp_protocol::ErrorCode::kInvalidParams, e.what());
        }
      }));
  return server;
}

const web::InProcessClient& client() {
  static const web::InProcessClient instance(mcp_protocol::make_http_app(make_server(), {.endpoint_path = "/mcp"}));
  return instance;
}

void check_answer(const json::Value& answer) {
  FUZZ_CHECK(answer.is_object());
  const auto& object = answer.get_object();
  FUZZ_CHECK(object.contains("jsonrpc") && object.contains("id"));
  FUZZ_CHECK(object.contains("result") != object.contains("error"));
}

}  // namespace

void fuzz_input(std::string_view data) {
  const web::Response response =
      client().post("/mcp", std::string(data),
                    {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}});
  FUZZ_CHECK(response.status == 200 || response.status == 202 || response.status == 400 || response.status == 413);
  if (response.status == 202) {
    FUZZ_CHECK(response.body.empty());
    return;
  }
  const json::Value answer = json::parse(response.body);
  if (answer.is_array()) {
    FUZZ_CHECK(response.status == 200 && !answer.get_array().empty());
    for (const json::Value& element : answer.get_array()) check_answer(element);
  } else {
    check_answer(answer);
  }
}
