#include "web/request.hpp"

#include "web/exact_room.hpp"
#include "web/header_params.hpp"
#include "web/target.hpp"
#include "web/waiting_stack.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>

namespace vesk::web {

void Request::give_back_body() noexcept {
  give_back_room(body);
  if (body_room == nullptr) return;
  // The route goes on, on its fiber, and may wait long (for a pooled
  // database connection): what its stack holds meanwhile stays counted
  // against the request's room until the route returns, so routes waiting
  // with their bodies given back cannot take a budget's worth of stacks
  // beside the bodies let in on their room.
  const std::size_t kept = std::min(body_room->bytes(), kWaitingStackBytes);
  body_room->shrink(body_room->bytes() - kept);
  body_given_back = true;
}

std::string Request::base_url() const {
  return scheme + "://" + headers.value_or("host", "localhost") + root_path + "/";
}

std::map<std::string, std::string> Request::cookies() const {
  std::map<std::string, std::string> out;
  for (const auto& header : headers.get_all("cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      std::string_view name = eq == std::string_view::npos ? std::string_view{} : pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
      auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
      };
      name = trim(name);
      value = trim(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!name.empty() || !value.empty()) out[std::string(name)] = std::string(value);
    }
  }
  return out;
}

std::string Request::media_type() const {
  const auto* content_type = headers.find("content-type");
  return content_type ? media_type_of(*content_type) : std::string{};
}

Request make_request(std::string method, std::string_view target, Headers headers, std::string body) {
  auto [raw_path, query] = split_target(target);
  Request request;
  request.method = std::move(method);
  request.path = decode_owned_path(std::move(raw_path));
  request.query_params = parse_query(query);
  request.query_string = std::move(query);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.request_id = new_request_id();
  return request;
}

std::string new_request_id() {
  // A random per-process prefix and a counter: unique without locking.
  static const std::uint64_t prefix = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  // Each thread takes a run of numbers at a time: one shared counter taken
  // at every request by every carrier would pass between their cores.
  static std::atomic<std::uint64_t> counter{0};
  constexpr std::uint64_t kRun = 1024;
  thread_local std::uint64_t next = 0;
  thread_local std::uint64_t run_end = 0;
  if (next == run_end) {
    next = counter.fetch_add(kRun, std::memory_order_relaxed);
    run_end = next + kRun;
  }
  const std::uint64_t n = next++;
  static constexpr char kHex[] = "0123456789abcdef";
  // 15 hex digits (60 bits, still unique for 2^60 requests: the step is odd)
  // fit in the string itself, so an id costs no heap block.
  constexpr int kDigits = 15;
  std::string id(kDigits, '0');
  std::uint64_t value = prefix + n * 0x9E3779B97F4A7C15ULL;
  for (int i = kDigits - 1; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = kHex[value & 0xF];
    value >>= 4;
  }
  return id;
}

}  // namespace vesk::web
