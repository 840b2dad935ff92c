#pragma once
// How failed GitHub calls reach callers: as exceptions with the status the web
// layer answers. Messages carry GitHub's own explanation and the address
// called (without its query), never a token or a header.

#include "host/errors.hpp"
#include "http/response.hpp"

#include <string>

namespace vesk::github {

// GitHub answered with a status outside 200-299. The caller sees GitHub's
// status (another status than 4xx/5xx becomes 502) and GitHub's "message".
class GithubApiError : public host::VeskException {
 public:
  GithubApiError(std::string message, http::Response response);

  // Reads GitHub's error document ({"message": ..., "documentation_url": ...}).
  [[nodiscard]] static GithubApiError from_response(const std::string& url, http::Response response);

  // The status GitHub sent.
  [[nodiscard]] int github_status() const noexcept { return response_.status; }
  [[nodiscard]] const http::Response& response() const noexcept { return response_; }

 private:
  http::Response response_;
};

// No usable answer at all: a time-out (504), a transport failure (502), or an
// answer that is not what GitHub sends (502).
class GithubRequestError : public host::VeskException {
 public:
  GithubRequestError(std::string message, int status) : host::VeskException(std::move(message), status) {}
};

}  // namespace vesk::github
