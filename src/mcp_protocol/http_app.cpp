#include "mcp_protocol/http_app.hpp"

#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_owner.hpp"
#include "host/runtime/work_context.hpp"
#include "json/value_budget.hpp"
#include "mcp_protocol/jsonrpc.hpp"
#include "mcp_protocol/versions.hpp"
#include "web/peer_presence.hpp"
#include "web/content_coding.hpp"
#include "web/response.hpp"
#include "web/stop_answer.hpp"


#include <algorithm>
#include <string_view>
#include <utility>

namespace vesk::mcp_protocol {
namespace {

web::Response rpc_error_response(int status, ErrorCode code, std::string_view message, web::Headers headers = {}) {
  return web::json_response(error_message(nullptr, code, message), status, std::move(headers));
}

// Refusals that do not depend on the body; nullopt when the request may go on.
std::optional<web::Response> refuse_transport(const web::Request& request, const OriginPolicy& origins) {
  if (const auto* origin = request.headers.find("origin"); origin != nullptr && !origins.allows(*origin)) {
    return rpc_error_response(403, ErrorCode::kServerError, "Forbidden: Origin is not allowed");
  }
  if (const auto* version = request.headers.find("mcp-protocol-version");
      version != nullptr && !is_supported_protocol_version(*version)) {
    std::string supported;
    for (const auto v : kSupportedProtocolVersions) supported += (supported.empty() ? "" : ", ") + std::string(v);
    return rpc_error_response(400, ErrorCode::kServerError,
                              "Bad Request: Unsupported protocol version (supported versions: " + supported + ")");
  }
  return std::nullopt;
}

// The one admission of the caller's work (host::runtime::admit_work): the
// refusal as a JSON-RPC error (503, Retry-After), nullopt when admitted.
std::optional<web::Response> refuse_unadmitted() {
  try {
    host::runtime::admit_work();
    return std::nullopt;
  } catch (const host::runtime::WorkRefused& refused) {
    web::StopAnswer answer = web::stop_answer(refused);
    return rpc_error_response(answer.status, ErrorCode::kServerError, answer.detail, std::move(answer.headers));
  }
}

using Clock = std::chrono::steady_clock;

// The id a message's answer echoes; null when it has none that can be echoed (its
// answer, if any, is an error about the message itself).
const json::Value* answerable_id(const json::Value& message) {
  if (!message.is_object()) return nullptr;
  const auto* id = message.get_object().if_contains("id");
  return id != nullptr && (id->is_string() || id->is_int64() || id->is_uint64()) ? id : nullptr;
}

// Answers a request of the batch that is not run with `why`; notifications and
// unreadable messages get nothing.
bool append_not_run(std::string& out, const json::Value& message, std::string_view why) {
  const auto* id = answerable_id(message);
  if (id == nullptr) return false;
  json::append_dump(out, error_message(*id, ErrorCode::kServerError, why));
  return true;
}

// What a call left unrun is told. The bound that refused measured the batch's
// answers together, never the call alone, which may fit in a request of its
// own: a bound it "can never fit" is full for now.
host::runtime::PermitRefusal full_for_now(host::runtime::PermitRefusal refusal) {
  using host::runtime::PermitRefusal;
  switch (refusal) {
    case PermitRefusal::larger_than_budget:
      return PermitRefusal::total;
    case PermitRefusal::larger_than_unverified_pool:
      return PermitRefusal::unverified;
    default:
      return refusal;
  }
}

// Before a call of a batch runs: the room its answer may take, taken from
// the budget before the answers grow into it, so a batch whose answers would
// pass what its caller may hold stops before it makes them rather than being
// counted past the budget once made. A call's answer is taken to be as long
// as the longest one so far; the answers' text grows as a string grows (to
// twice its room), and that room is what is counted.
host::runtime::PermitRefusal room_for_next(std::string& answers, host::runtime::Permit& held, std::size_t largest) {
  const std::size_t wanted = answers.size() + largest + 1;
  if (wanted <= answers.capacity()) return host::runtime::PermitRefusal::none;
  const std::size_t room = std::max(wanted, 2 * answers.capacity());
  if (room > held.bytes()) {
    if (const auto refusal = held.try_grow(room - held.bytes()); refusal != host::runtime::PermitRefusal::none) {
      return refusal;
    }
  }
  answers.reserve(room);
  return host::runtime::PermitRefusal::none;
}

web::Response serve_batch(const Server& server, const HttpAppOptions& options, web::Request& request,
                          const CheckedCaller& caller, const json::Array& batch, Clock::time_point deadline) {
  if (batch.empty()) return rpc_error_response(400, ErrorCode::kInvalidRequest, "Invalid Request: empty batch");
  if (batch.size() > options.max_batch_length) {
    host::runtime::shedding_point(host::runtime::ShedAt::mcp_batch_length).count_refusal();
    return rpc_error_response(400, ErrorCode::kInvalidRequest,
                              "Invalid Request: a batch may hold at most " + std::to_string(options.max_batch_length) +
                                  " messages (VESK_MCP_MAX_BATCH_LENGTH)");
  }
  // A batch runs many calls for one request: only a caller whose key passed
  // has one served, so a caller without a key cannot make the server do
  // unbounded work with calls that each need none (tools/list).
  caller.throw_if_refused();
  // Nobody reads the answers of a client that has hung up: the rest of its batch is not run.
  const auto client = web::current_peer_presence();
  const auto requester = host::runtime::current_requester();
  const std::string too_large = "Batch answer too large: the answers of one batch may hold at most " +
                                std::to_string(options.max_batch_answer_bytes) +
                                " bytes (VESK_MCP_MAX_BATCH_ANSWER_BYTES); this call was not run";
  // The answers are written into the body as they come, each once, and
  // counted against the caller's share as they are: once the budget refuses
  // more, the calls left are not run.
  std::string answers = "[";
  host::runtime::Permit held(host::runtime::HeldFor::answer);
  auto permit_refusal = host::runtime::PermitRefusal::none;
  std::size_t answered = 0;
  std::size_t largest = 0;  // the longest answer of one call so far
  std::size_t timed_out = 0;
  std::size_t refused = 0;
  std::size_t served = 0;
  // Once the budget refused, no later call runs; before that, each takes its
  // answer's room first.
  const auto out_of_room = [&] {
    if (permit_refusal == host::runtime::PermitRefusal::none) {
      permit_refusal = full_for_now(room_for_next(answers, held, largest));
    }
    return permit_refusal != host::runtime::PermitRefusal::none;
  };
  for (const auto& message : batch) {
    // Between two calls the carrier's other work takes its turn: a batch's
    // calls may each compute for long, and a request read meanwhile would
    // otherwise wait behind all of them.
    if (served > 0) host::runtime::yield_carrier();
    if (client.gone() || (requester && requester->hung_up())) {
      host::logger("mcp")->info("MCP server {}: the client left; {} of {} batch messages were not run", server.name(),
                                batch.size() - served, batch.size());
      return web::plain_response("", 202);
    }
    const std::size_t mark = answers.size();
    if (answered > 0) answers.push_back(',');
    bool appended = false;
    if (Clock::now() >= deadline || (requester && requester->stopped())) {
      appended = append_not_run(answers, message, "Request timed out: this call was not run");
      ++timed_out;
    } else if (answers.size() - 1 >= options.max_batch_answer_bytes) {
      appended = append_not_run(answers, message, too_large);
      host::runtime::shedding_point(host::runtime::ShedAt::mcp_batch_answer_bytes).count_refusal();
      ++refused;
    } else if (out_of_room()) {
      appended = append_not_run(
          answers, message, std::string(host::runtime::permit_refusal_text(permit_refusal)) + "; this call was not run");
      ++refused;
    } else {
      appended = server.answer_message(answers, message, &request, caller.access_token);
      largest = std::max(largest, answers.size() - mark);
    }
    if (appended) {
      ++answered;
    } else {
      answers.resize(mark);
    }
    if (answers.capacity() > held.bytes()) {
      // A call's answer longer than any before it: made already, so counted,
      // and once the budget refuses, nothing more is made.
      const std::size_t more = answers.capacity() - held.bytes();
      if (const auto refusal = held.try_grow(more); refusal != host::runtime::PermitRefusal::none) {
        permit_refusal = full_for_now(refusal);
        held.grow_admitted(more);
      }
    }
    // What the call made its answer of (an SQL statement's rows) and kept
    // counted for it is in `answers` now, counted above.
    if (request.verified_owner) request.verified_owner->kept_for_answer().release();
    ++served;
  }
  if (timed_out > 0) {
    host::logger("mcp")->warn("MCP server {}: the request's time ran out; {} of {} batch messages were not run",
                              server.name(), timed_out, batch.size());
  }
  if (refused > 0) {
    host::logger("mcp")->warn("MCP server {}: the batch's answers reached {} bytes; {} of {} batch messages were not run",
                              server.name(), answers.size(), refused, batch.size());
  }
  if (answered == 0) return web::plain_response("", 202);
  answers.push_back(']');
  // Counted until the transport counts the answer itself, with no gap between.
  if (request.verified_owner) request.verified_owner->keep_for_answer(std::move(held));
  return web::plain_response(std::move(answers), 200, "application/json");
}

// The route's look at the head, where the request's one check of its caller
// is made: a caller with a valid key has its body counted against that key
// (and user) as it arrives; one without gets only the room a keyless request
// can need. The verdict goes on with the request to every call it makes.
web::HeadPass check_head(const Server& server, const HttpAppOptions& options, const web::Request& head) {
  web::Request request = head;
  CheckedCaller caller = server.check_caller(request);
  const auto max_body_bytes = caller.passed() ? std::nullopt : std::optional(options.max_keyless_body_bytes);
  std::optional<host::runtime::MemoryOwner> owner;
  if (caller.verified) owner = caller.verified->owner;
  return web::HeadPass{.memory_owner = owner, .verified = std::move(caller), .max_body_bytes = max_body_bytes};
}

// The request's check of its caller: the one the head check made, or made
// now when the body came with the head and the transport ran none.
const CheckedCaller& checked_once(const Server& server, web::Request& request) {
  if (const auto* carried = carried_check(&request)) return *carried;
  request.verified = server.check_caller(request);
  return *carried_check(&request);
}

web::Response serve_post(const Server& server, const HttpAppOptions& options, web::Request& request) {
  // The calls' fan-outs and page walks stop at the deadline as they do when
  // the client hangs up. A tool with a time of its own runs past it (its
  // call opens its own scope); a batch starts no message once it has passed.
  // The transport holds the answer against whom the request's checks verify
  // (the provider and key check of the caller's one check, a route's user check),
  // and the request's work follows them from the first check on.
  request.verified_owner = std::make_shared<host::runtime::VerifiedOwner>();
  const auto context =
      host::runtime::current_context().with_time(options.request_deadline).following(request.verified_owner);
  const auto deadline = context.deadline().when();
  const host::runtime::ContextScope scope(context);
  if (auto refusal = refuse_transport(request, options.origins)) return std::move(*refusal);
  const CheckedCaller& caller = checked_once(server, request);
  // What the checks verified (a provider's platform key and its user, the
  // key check's key): the request's work runs counted against them from here.
  if (caller.access_token && caller.access_token->memory_owner) {
    request.verified_owner->verified(*caller.access_token->memory_owner);
  }
  if (caller.verified) request.verified_owner->verified(caller.verified->owner);
  std::optional<host::runtime::ContextScope> as_verified;
  if (const auto owner = request.verified_owner->owner()) {
    as_verified.emplace(host::runtime::current_context().counted_under(*owner).following(request.verified_owner));
  }
  // Admitted against the verified key's share (or the caller's part of the
  // unverified pool) before the body is parsed or any call runs.
  if (auto refusal = refuse_unadmitted()) return std::move(*refusal);
  // Refused on its length, before the text is parsed, when the transport
  // could not bound it from the head (the body came with the head).
  if (request.body.size() > options.max_keyless_body_bytes && !caller.passed()) {
    host::runtime::shedding_point(host::runtime::ShedAt::keyless_body_bytes).count_refusal();
    return rpc_error_response(413, ErrorCode::kInvalidRequest,
                              "Request body too large: a caller without a valid API key may send at most " +
                                  std::to_string(options.max_keyless_body_bytes) + " bytes");
  }

  // Parsed into an arena that holds what the body's length allows, and no more.
  // What it holds counts against the memory budget as the parse takes it, and
  // until the answer is made.
  const json::BudgetedArena::Made arena = json::BudgetedArena::make(json::value_budget(request.body.size()));
  host::runtime::Permit parsed_memory(host::runtime::HeldFor::parsed_value);
  std::optional<json::Value> parsed;
  try {
    host::runtime::CountedGrowth growth(parsed_memory, request.body_room);
    arena.arena->count_growth(&growth);
    parsed.emplace(json::parse(request.body, arena.storage));
    arena.arena->count_growth(nullptr);
    arena.arena->lift_budget();
  } catch (const json::ParseError&) {
    return rpc_error_response(400, ErrorCode::kParseError, "Parse error: Invalid JSON");
  } catch (const json::ValueBudgetExceeded& e) {
    return rpc_error_response(413, ErrorCode::kInvalidRequest, std::string("Request body too large: ") + e.what());
  } catch (const host::runtime::WorkRefused& refused) {
    // The memory budget refused the parse partway.
    web::StopAnswer answer = web::stop_answer(refused);
    const bool never_fits = refused.reason() == host::runtime::StopReason::memory_never_fits;
    return rpc_error_response(answer.status, never_fits ? ErrorCode::kInvalidRequest : ErrorCode::kServerError,
                              answer.detail, std::move(answer.headers));
  }
  const json::Value& body = *parsed;

  if (body.is_array()) return serve_batch(server, options, request, caller, body.get_array(), deadline);

  const std::string* accept_encoding = request.headers.find("Accept-Encoding");
  if (auto prepared =
          server.prepared_answer(body, accept_encoding != nullptr && web::accepts_gzip(*accept_encoding))) {
    return std::move(*prepared);
  }

  std::string answer;
  if (!server.answer_message(answer, body, &request, caller.access_token)) return web::plain_response("", 202);
  // A message we could not read at all is the request's fault, not a result: its
  // answer is an error with a null id.
  const bool unreadable = answerable_id(body) == nullptr;
  return web::plain_response(std::move(answer), unreadable ? 400 : 200, "application/json");
}

web::Response handle_post(const Server& server, const HttpAppOptions& options, web::Request& request) {
  // What a large request frees goes back to the system by the allocator's
  // decay, on its own threads, off the carrier (host/runtime/allocator.hpp).
  return serve_post(server, options, request);
}

web::Response method_not_allowed(const web::Request&) {
  return rpc_error_response(405, ErrorCode::kServerError, "Method not allowed.", {{"Allow", "POST"}});
}

}  // namespace

std::shared_ptr<web::App> make_http_app(std::shared_ptr<const Server> server, HttpAppOptions options) {
  auto app = std::make_shared<web::App>();
  if (const auto& provider = server->auth_provider()) provider->install(*app);
  const std::string path = options.endpoint_path.empty() ? "/" : options.endpoint_path;
  host::runtime::shedding_point(host::runtime::ShedAt::mcp_batch_length).set_bound(options.max_batch_length);
  host::runtime::shedding_point(host::runtime::ShedAt::mcp_batch_answer_bytes).set_bound(options.max_batch_answer_bytes);
  host::runtime::shedding_point(host::runtime::ShedAt::keyless_body_bytes).set_bound(options.max_keyless_body_bytes);
  auto shared_options = std::make_shared<const HttpAppOptions>(std::move(options));
  web::RouteOptions hidden;
  hidden.include_in_schema = false;
  web::RouteOptions post_options = hidden;
  // A JSON-RPC message is parsed beside its text.
  post_options.parses_body = true;
  post_options.head_check = [server, shared_options](const web::Request& head) {
    return check_head(*server, *shared_options, head);
  };
  app->post(
      path,
      [server, shared_options](web::Request& request) { return handle_post(*server, *shared_options, request); },
      std::move(post_options));
  app->get(path, method_not_allowed, hidden);
  app->del(path, method_not_allowed, hidden);
  return app;
}

}  // namespace vesk::mcp_protocol
