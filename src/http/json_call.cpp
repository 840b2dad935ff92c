#include "http/json_call.hpp"

#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/request.hpp"

#include <utility>

namespace vesk::http {
namespace {

constexpr std::size_t kMaxMessage = 300;

// The call as messages may show it: method and path, without scheme, host or
// query.
std::string call_name(const Request& request) {
  std::string_view url = request.url;
  const auto scheme_end = url.find("://");
  const auto path_start = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : url.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return request.method + " " + std::string(path);
}

// The service's own explanation of a failure, when its body carries one as
// {"message": ...} or {"error": ...} (text, or an object with "message").
std::string service_message(const std::string& body) {
  std::string message;
  try {
    const json::Value parsed = json::parse(body);
    if (const auto* object = parsed.if_object()) {
      for (const std::string_view key : {"message", "error", "detail"}) {
        const json::Value* value = object->if_contains(key);
        if (value == nullptr || value->is_null()) continue;
        if (const auto* inner = value->if_object(); inner != nullptr && inner->contains("message")) {
          value = inner->if_contains("message");
        }
        message = value->is_string() ? std::string(value->get_string()) : json::dump(*value);
        break;
      }
    }
  } catch (const json::ParseError&) {
  }
  if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage) + "...";
  return message;
}

int status_for_caller(int upstream_status) {
  return upstream_status >= 400 && upstream_status <= 499 ? upstream_status : 502;
}

std::string status_message(std::string_view service, std::string_view call, const Response& response) {
  std::string message =
      std::string(service) + " answered " + std::to_string(response.status) + " to " + std::string(call);
  if (const std::string detail = service_message(response.body); !detail.empty()) message += ": " + detail;
  return message;
}

}  // namespace

ServiceError::ServiceError(std::string message, int status_code, int upstream_status)
    : host::VeskException(std::move(message), status_code), upstream_status_(upstream_status) {}

StatusError::StatusError(std::string_view service, std::string_view call, Response response)
    : ServiceError(status_message(service, call, response), status_for_caller(response.status), response.status),
      response_(std::move(response)) {}

json::Value perform_json(Client& client, const Request& request, std::string_view service) {
  const std::string call = call_name(request);
  Response response;
  try {
    response = client.perform(request);
  } catch (const TimeoutError&) {
    throw ServiceError(std::string(service) + " did not answer " + call + " in time", 504, 0);
  } catch (const TransportError& e) {
    throw ServiceError(std::string(service) + " could not be reached for " + call + ": " + e.what(), 502, 0);
  }
  if (!response.ok()) throw StatusError(service, call, std::move(response));
  try {
    return response.json();
  } catch (const json::ParseError& e) {
    // The parser names where and why (nesting beyond the bound among them), never the text itself.
    throw ServiceError(std::string(service) + " answered " + call + " with a body that is not JSON: " + e.what(), 502,
                       response.status);
  }
}

}  // namespace vesk::http
