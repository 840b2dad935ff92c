#pragma once
// One call to a JSON API whose answer a service client hands on unread: the
// body of a 2xx answer as JSON, and every other outcome one typed error that
// the web layer answers with a status. Messages name the service, the method
// and the path, never the query, a header or the request body, which may carry
// credentials.

#include "host/errors.hpp"
#include "http/response.hpp"
#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::http {

class Client;
struct Request;

// The service could not be used: no answer, a failing status, or a body that
// is not JSON.
class ServiceError : public host::VeskException {
 public:
  // `upstream_status` 0: no answer came.
  ServiceError(std::string message, int status_code, int upstream_status);

  [[nodiscard]] int upstream_status() const noexcept { return upstream_status_; }

 private:
  int upstream_status_;
};

// The service answered with a status outside 200..299. The caller sees a 4xx
// status as the service sent it (a refused key, missing rights, an unknown
// organisation are the caller's to mend) and 502 for anything else, with the
// service's own message when its body carries one.
class StatusError : public ServiceError {
 public:
  StatusError(std::string_view service, std::string_view call, Response response);

  [[nodiscard]] const Response& response() const noexcept { return response_; }

 private:
  Response response_;
};

// Sends `request` and answers the parsed body of a 2xx answer, an empty body
// being no JSON. StatusError for another status; ServiceError 502 for a body
// that is not JSON or a failed connection, 504 when the time ran out.
// `service` names the service in messages ("GitHub API").
[[nodiscard]] json::Value perform_json(Client& client, const Request& request, std::string_view service);

}  // namespace vesk::http
