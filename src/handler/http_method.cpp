#include "handler/http_method.hpp"

namespace vesk::handler {

std::string_view method_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::GET: return "GET";
    case HttpMethod::POST: return "POST";
    case HttpMethod::PUT: return "PUT";
    case HttpMethod::PATCH: return "PATCH";
    case HttpMethod::DELETE: return "DELETE";
    case HttpMethod::HEAD: return "HEAD";
    case HttpMethod::OPTIONS: return "OPTIONS";
  }
  return {};
}

std::string to_string(HttpMethod method) { return "HttpMethod." + std::string(method_name(method)); }

std::optional<HttpMethod> method_from_name(std::string_view name) noexcept {
  for (const HttpMethod method : kAllHttpMethods) {
    if (method_name(method) == name) return method;
  }
  return std::nullopt;
}

bool has_request_body(HttpMethod method) noexcept {
  return method == HttpMethod::POST || method == HttpMethod::PUT || method == HttpMethod::PATCH;
}

}  // namespace vesk::handler
