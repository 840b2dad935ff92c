#pragma once
// Result webhooks: long work posts its result as JSON to the callback URLs
// its callers supplied, with retries, and the callback-URL list kept in the
// host cache so that callers who arrive while the work runs can add theirs.
//
// Delivery never fails the work: every failure is logged on the
// "common.callback" logger and the result is handed back as usual.

#include "common/webhook_target.hpp"
#include "http/retry.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host
namespace vesk::host::runtime {
class BegunDetachedStep;
class Executor;
}
namespace vesk::http {
class Client;
}

namespace vesk::common::callback {

// The most callback URLs one request may name: each URL costs a POST with
// retries when the result is ready.
inline constexpr std::size_t kMaxCallbackUrls = 10;

inline constexpr std::string_view CALLBACK_URL_CACHE_KEY_FORMAT = "CALLBACK_URLS:{cache_key}";
// Time limit of one delivery attempt when the caller gives none.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};
// Delivery attempts per URL, the first included.
inline constexpr int DEFAULT_MAX_RETRIES = 5;
// Wait after the first failed attempt; doubled after each further one.
inline constexpr std::chrono::milliseconds DEFAULT_BASE_DELAY{500};

// "CALLBACK_URLS:" + cache_key
[[nodiscard]] std::string generate_callback_cache_key(std::string_view cache_key);

// The URLs of a callback-URL value:
// - null, "", [], false, 0: none;
// - a text holding a JSON array: its items; a JSON string: that string
//   unquoted; other JSON or non-JSON text: the whole text as one URL;
// - an array: each item's text form, in order, empty items and repeats kept;
// - anything else (object, other number, true): none.
// Throws std::invalid_argument for a text that is not valid UTF-8.
[[nodiscard]] std::vector<std::string> parse_callback_urls(const json::Value& callback_urls);

// What is posted: an object as it is, an array as {"data": ...}, anything
// else as {"result": ...}.
[[nodiscard]] json::Object prepare_callback_payload(const json::Value& result);

struct WebhookOptions {
  // Lets webhooks reach loopback, private and link-local addresses
  // (VESK_WEBHOOK_ALLOW_PRIVATE; tests and closed networks only).
  bool allow_private = false;
  // Waits between attempts; tests record them instead of sleeping.
  http::Sleeper sleeper = http::sleep_for;
  HostResolver resolver = resolve_host;

  // Settings read: VESK_WEBHOOK_ALLOW_PRIVATE (boolean, default false).
  [[nodiscard]] static WebhookOptions from_config(const host::ConfigService& config);
};

// Posts results. Different URLs of one result go out concurrently on the
// shared executor; each URL gets DEFAULT_MAX_RETRIES attempts.
class WebhookSender : public std::enable_shared_from_this<WebhookSender> {
 public:
  // Keeps references: the client and executor must outlive the sender.
  WebhookSender(http::Client& client, host::runtime::Executor& executor, WebhookOptions options = {});

  // One webhook, blocking: true when delivered (no transport error and a
  // status below 400), false when given up. Redirects are not followed. A
  // refused target is given up at once: retrying cannot change the answer.
  // Each attempt looks a host name up once and connects to an address it
  // checked, the next one on each retry.
  bool send_callback(const std::string& url, const json::Value& payload,
                     std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

  // Refuses, while the caller still waits for the answer, callback URLs that
  // no delivery could ever reach: not an absolute http(s) URL, or a target
  // delivery would refuse (a private or local address unless allowed).
  // record::ValidationError (422) with one "value_error" per such URL, at
  // (body, `field`, index). A host name that does not resolve now is left to
  // the delivery, which looks it up again.
  void check_callback_urls(const std::vector<std::string>& urls, std::string_view field = "callback_urls") const;

  // Posts `result` to every URL of `callback_urls` and returns once each is
  // delivered or given up. Never throws for a delivery or parsing problem.
  void process_callbacks(const json::Value& callback_urls, const json::Value& result,
                         std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

  // process_callbacks on the shared executor, returning at once: whoever has
  // the result (a caller waiting for the answer, a task about to store it)
  // never waits out a slow or dead callback URL's retries. The posts are a
  // detached step of the poster's work from this call on: counted against
  // its key and user, and waited for by a stopping process. A sender owned by
  // no shared_ptr cannot be kept alive for that and delivers before
  // returning; so does a full executor queue (nothing is dropped).
  void post_callbacks(json::Value callback_urls, json::Value result,
                      std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

 private:
  // The posts, as the detached step `step` begun when they were handed over.
  void deliver(const host::runtime::BegunDetachedStep& step, const json::Value& callback_urls,
               const json::Value& result, std::chrono::milliseconds timeout) const;

  http::Client& client_;
  host::runtime::Executor& executor_;
  WebhookOptions options_;
};

// What an operation wrapped by with_callbacks returns.
struct CallbackResult {
  json::Value result;
  json::Value callback_urls;
};

// An operation whose result is posted to the callback URLs it returns. The
// call returns the result at once and the webhooks go out meanwhile
// (post_callbacks); an error of the operation itself reaches the caller and
// nothing is posted.
template <class Fn>
class CallbackWrapper {
 public:
  CallbackWrapper(const WebhookSender& sender, Fn fn) : sender_(&sender), fn_(std::move(fn)) {}

  template <class... Args>
  json::Value operator()(Args&&... args) const {
    return call_with_timeout(DEFAULT_TIMEOUT, std::forward<Args>(args)...);
  }

  // `timeout` bounds each delivery attempt; the operation never sees it.
  template <class... Args>
  json::Value call_with_timeout(std::chrono::milliseconds timeout, Args&&... args) const {
    static_assert(std::is_same_v<std::invoke_result_t<const Fn&, Args...>, CallbackResult>,
                  "an operation wrapped by with_callbacks returns CallbackResult");
    CallbackResult outcome = fn_(std::forward<Args>(args)...);
    if (!is_empty(outcome.callback_urls)) sender_->post_callbacks(outcome.callback_urls, outcome.result, timeout);
    return std::move(outcome.result);
  }

 private:
  static bool is_empty(const json::Value& value) {
    if (value.is_null()) return true;
    if (value.is_string()) return value.get_string().empty();
    if (value.is_array()) return value.get_array().empty();
    if (value.is_object()) return value.get_object().empty();
    if (value.is_bool()) return !value.get_bool();
    if (value.is_int64()) return value.get_int64() == 0;
    if (value.is_uint64()) return value.get_uint64() == 0;
    return value.get_double() == 0.0;
  }

  const WebhookSender* sender_;
  Fn fn_;
};

template <class Fn>
[[nodiscard]] CallbackWrapper<std::decay_t<Fn>> with_callbacks(const WebhookSender& sender, Fn&& fn) {
  return CallbackWrapper<std::decay_t<Fn>>(sender, std::forward<Fn>(fn));
}

// The callback-URL list of a piece of work, under "CALLBACK_URLS:" + cache_key,
// as a JSON array without expiry. Adding is atomic across processes sharing
// the cache: two callers adding at once lose none of each other's URLs.

// Adds `urls` after the stored ones, each URL once (first occurrence kept).
// With `ttl` the list expires with the work it waits for. Failures are
// logged, never thrown.
void save_callback_urls(host::CacheService& cache_service, std::string_view cache_key,
                        const std::vector<std::string>& urls,
                        std::optional<std::chrono::seconds> ttl = std::nullopt);
// The stored list; empty when absent or unreadable (failures logged).
[[nodiscard]] std::vector<std::string> get_callback_urls(host::CacheService& cache_service,
                                                         std::string_view cache_key);
// Removes the list; cache failures reach the caller.
void delete_callback_urls(host::CacheService& cache_service, std::string_view cache_key);

}  // namespace vesk::common::callback
