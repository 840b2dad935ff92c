#include "twitter/errors.hpp"

namespace vesk::twitter {
namespace {

int caller_status(int x_status) { return x_status >= 400 && x_status <= 499 ? x_status : 502; }

web::Headers answer_headers(int x_status, const std::optional<std::string>& retry_after) {
  web::Headers headers;
  if (x_status == 429 && retry_after && !retry_after->empty()) headers.add("Retry-After", *retry_after);
  return headers;
}

}  // namespace

TwitterApiError::TwitterApiError(int x_status, const std::string& message,
                                 const std::optional<std::string>& retry_after)
    : web::HttpError(caller_status(x_status), message, answer_headers(x_status, retry_after)), x_status_(x_status) {}

}  // namespace vesk::twitter
