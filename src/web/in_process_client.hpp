#pragma once
// Sends requests straight into an App inside this process, through the same
// middleware and routing a socket request takes, without any network. Used by
// tests and by routes that forward a request to another application.

#include "web/app.hpp"
#include "web/headers.hpp"
#include "web/params.hpp"
#include "web/response.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::web {

class InProcessClient {
 public:
  // The host name every request carries (Host header and base URL), so an
  // application's self-addressed URLs begin with "http://" + kHost.
  static constexpr std::string_view kHost = "in-process";

  // With `rethrow_unexpected`, an exception the application does not map to an
  // answer reaches the caller instead of becoming a 500 answer.
  explicit InProcessClient(std::shared_ptr<const App> app, bool rethrow_unexpected = true);

  // `target` is a path with an optional query ("/a?b=1"). A streamed answer is
  // collected into `body`; HEAD answers have no body. Redirects are returned,
  // not followed.
  [[nodiscard]] Response request(std::string method, std::string_view target, Headers headers = {},
                                 std::string body = {}) const;
  [[nodiscard]] Response get(std::string_view target, Headers headers = {}) const;
  [[nodiscard]] Response post(std::string_view target, std::string body, Headers headers = {}) const;
  // POSTs `form` url-encoded, with `cookies` in a Cookie header.
  [[nodiscard]] Response post_form(std::string_view target, const Params& form,
                                   const std::map<std::string, std::string>& cookies = {}, Headers headers = {}) const;

 private:
  std::shared_ptr<const App> app_;
  bool rethrow_unexpected_;
};

}  // namespace vesk::web
