#include "web/in_process_client.hpp"

#include "web/request.hpp"
#include "web/target.hpp"

#include <stdexcept>
#include <utility>

namespace vesk::web {

InProcessClient::InProcessClient(std::shared_ptr<const App> app, bool rethrow_unexpected)
    : app_(std::move(app)), rethrow_unexpected_(rethrow_unexpected) {
  if (!app_) throw std::invalid_argument("in-process client needs an application");
}

Response InProcessClient::request(std::string method, std::string_view target, Headers headers,
                                  std::string body) const {
  if (!headers.contains("host")) headers.add("host", std::string(kHost));
  if (!body.empty() && !headers.contains("content-length")) headers.add("content-length", std::to_string(body.size()));
  Request request = make_request(std::move(method), target, std::move(headers), std::move(body));
  request.remote_address = std::string(kHost);
  Response response = rethrow_unexpected_ ? app_->dispatch(request) : app_->handle(request);
  if (response.stream) {
    std::string collected;
    response.stream([&collected](std::string_view chunk) {
      collected.append(chunk);
      return true;
    });
    response.stream = nullptr;
    response.body = std::move(collected);
  }
  // Its caller reads the body where every answer has it.
  if (response.shared_body) response.body = *std::exchange(response.shared_body, nullptr);
  if (request.method == "HEAD") response.body.clear();
  return response;
}

Response InProcessClient::get(std::string_view target, Headers headers) const {
  return request("GET", target, std::move(headers));
}

Response InProcessClient::post(std::string_view target, std::string body, Headers headers) const {
  return request("POST", target, std::move(headers), std::move(body));
}

Response InProcessClient::post_form(std::string_view target, const Params& form,
                                    const std::map<std::string, std::string>& cookies, Headers headers) const {
  if (!cookies.empty()) {
    std::string cookie;
    for (const auto& [name, value] : cookies) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    headers.set("cookie", std::move(cookie));
  }
  if (!headers.contains("content-type")) headers.add("content-type", "application/x-www-form-urlencoded");
  return request("POST", target, std::move(headers), encode_form(form));
}

}  // namespace vesk::web
