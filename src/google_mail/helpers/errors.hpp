#pragma once
// How Gmail helper failures reach the caller: one error kind carrying a
// message, with the status of the failure it replaces (Gmail's own 404 stays a
// 404; a failure of our own input checks is a 400; anything else a 500).

#include "host/errors.hpp"
#include "web/stop_answer.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::google_mail::helpers {

class GmailValueError : public host::VeskException {
 public:
  GmailValueError(std::string message, int status_code) : host::VeskException(std::move(message), status_code) {}
};

// Runs `body`; any failure leaves as GmailValueError whose message is `prefix`
// followed by the failure's text.
template <class F>
auto guarded(std::string_view prefix, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    std::throw_with_nested(GmailValueError(std::string(prefix) + error.what(), web::status_for(error)));
  }
}

inline constexpr std::string_view kErrorPrefix = "An error occurred: ";

}  // namespace vesk::google_mail::helpers
