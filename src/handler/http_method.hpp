#pragma once
// The HTTP methods a plugin route can be registered under. Everything outside this file
// uses a method's name ("GET"), never its number.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::handler {

// HTTP methods supported by the router.
enum class HttpMethod : int {
  GET = 1,
  POST = 2,
  PUT = 3,
  PATCH = 4,
  DELETE = 5,
  HEAD = 6,
  OPTIONS = 7,
};

inline constexpr HttpMethod kAllHttpMethods[] = {HttpMethod::GET,    HttpMethod::POST, HttpMethod::PUT,
                                                 HttpMethod::PATCH,  HttpMethod::DELETE, HttpMethod::HEAD,
                                                 HttpMethod::OPTIONS};

// "GET", "POST", ...
[[nodiscard]] std::string_view method_name(HttpMethod method) noexcept;
// The form log lines show: "HttpMethod.GET".
[[nodiscard]] std::string to_string(HttpMethod method);
// Exact upper-case name; none for anything else.
[[nodiscard]] std::optional<HttpMethod> method_from_name(std::string_view name) noexcept;
// POST, PUT and PATCH carry a request body.
[[nodiscard]] bool has_request_body(HttpMethod method) noexcept;

}  // namespace vesk::handler
