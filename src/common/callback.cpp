#include "common/callback.hpp"

#include "host/cache/cache_service.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "json/utf8.hpp"
#include "record/errors.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

namespace vesk::common::callback {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("common.callback"); }

std::string text_form(const json::Value& item) {
  if (item.is_string()) return std::string(item.get_string());
  if (item.is_null()) return "None";
  if (item.is_bool()) return item.get_bool() ? "True" : "False";
  return json::dump_python(item);
}

std::vector<std::string> text_forms(const json::Array& items) {
  std::vector<std::string> urls;
  urls.reserve(items.size());
  for (const auto& item : items) urls.push_back(text_form(item));
  return urls;
}

std::vector<std::string> parse_text(std::string_view text) {
  if (!json::utf8::is_valid(text)) throw std::invalid_argument("Callback URL value is not valid UTF-8");
  try {
    const json::Value parsed = json::parse(text);
    if (parsed.is_array()) return text_forms(parsed.get_array());
    // A URL that arrives JSON-quoted is meant as the URL inside the quotes.
    if (parsed.is_string()) return {std::string(parsed.get_string())};
  } catch (const json::ParseError&) {
  }
  return {std::string(text)};
}

// Each lost race means another save went through, so waiting saves all end;
// the bound only keeps a misbehaving cache from holding a caller forever.
constexpr int kMaxSaveRounds = 100;
// What is read of a callback receiver's answer, whatever it sends.
constexpr std::size_t kCallbackAnswerBytes = 4096;
// Every URL's posts and retries together, for callers who no longer wait.
constexpr std::chrono::minutes kCallbacksLimit{10};
constexpr std::string_view kPostingCallbacks = "posting result callbacks";

// The stored URLs followed by `urls`, each once (first occurrence kept).
json::Array merged_urls(const std::optional<std::string>& existing, const std::vector<std::string>& urls) {
  std::vector<std::string> all;
  if (existing && !existing->empty()) all = parse_callback_urls(json::String(*existing));
  all.insert(all.end(), urls.begin(), urls.end());
  std::set<std::string_view> seen;
  json::Array stored;
  for (const auto& url : all) {
    if (seen.insert(url).second) stored.emplace_back(url);
  }
  return stored;
}

std::string seconds_text(std::chrono::milliseconds delay) {
  return fmt::format("{:.1f}", static_cast<double>(delay.count()) / 1000.0);
}

}  // namespace

std::string generate_callback_cache_key(std::string_view cache_key) {
  std::string key(CALLBACK_URL_CACHE_KEY_FORMAT.substr(0, CALLBACK_URL_CACHE_KEY_FORMAT.find('{')));
  key += cache_key;
  return key;
}

std::vector<std::string> parse_callback_urls(const json::Value& callback_urls) {
  switch (callback_urls.kind()) {
    case boost::json::kind::string:
      if (callback_urls.get_string().empty()) return {};
      return parse_text(callback_urls.get_string());
    case boost::json::kind::array:
      return text_forms(callback_urls.get_array());
    default:
      return {};
  }
}

json::Object prepare_callback_payload(const json::Value& result) {
  if (result.is_object()) return result.get_object();
  json::Object payload;
  payload[result.is_array() ? "data" : "result"] = result;
  return payload;
}

WebhookOptions WebhookOptions::from_config(const host::ConfigService& config) {
  WebhookOptions options;
  options.allow_private = config.get_bool("VESK_WEBHOOK_ALLOW_PRIVATE", false);
  return options;
}

WebhookSender::WebhookSender(http::Client& client, host::runtime::Executor& executor, WebhookOptions options)
    : client_(client), executor_(executor), options_(std::move(options)) {}

bool WebhookSender::send_callback(const std::string& url, const json::Value& payload,
                                  std::chrono::milliseconds timeout) const {
  const std::string shown = loggable_url(url);
  // The address really contacted decides whether it is allowed.
  const std::string target = client_.remap_url(url);
  std::chrono::milliseconds delay = DEFAULT_BASE_DELAY;
  for (int attempt = 1;; ++attempt) {
    std::string error;
    try {
      const WebhookTarget checked = check_webhook_target(target, options_.allow_private, options_.resolver);
      if (checked.refusal) {
        log()->error("Callback to {} refused: {}", shown, *checked.refusal);
        return false;
      }
      http::Request request;
      // Connecting to what was checked leaves no second lookup to answer a
      // private address; each retry takes the next one, in case one is down.
      if (!checked.addresses.empty()) {
        request.connect_address = checked.addresses[static_cast<std::size_t>(attempt - 1) % checked.addresses.size()];
      }
      request.method = "POST";
      request.url = url;
      request.body = http::JsonBody{payload};
      request.timeout = timeout;
      request.connect_timeout = timeout;
      request.follow_redirects = false;
      // Only the status counts: an answer that never ends is not read past its start.
      request.keep_response_bytes = kCallbackAnswerBytes;
      const http::Response response = client_.perform(request);
      if (response.status >= 400 && response.status <= 599) {
        throw std::runtime_error("HTTP status " + std::to_string(response.status));
      }
      log()->info("Successfully sent callback to {}", shown);
      return true;
    } catch (const std::exception& caught) {
      error = caught.what();
    }
    if (attempt >= DEFAULT_MAX_RETRIES) {
      log()->error("Callback to {} failed after {} attempts: {}", shown, DEFAULT_MAX_RETRIES, error);
      return false;
    }
    log()->warn("Callback to {} failed (attempt {}/{}): {}. Retrying in {}s", shown, attempt, DEFAULT_MAX_RETRIES,
                error, seconds_text(delay));
    options_.sleeper(delay);
    delay *= 2;
  }
}

void WebhookSender::check_callback_urls(const std::vector<std::string>& urls, std::string_view field) const {
  std::vector<record::ErrorDetail> errors;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::optional<std::string> refusal;
    try {
      refusal = check_webhook_target(client_.remap_url(urls[i]), options_.allow_private, options_.resolver).refusal;
    } catch (const WebhookResolveError&) {
      // Names come and go; delivery looks it up again and checks what it finds.
    }
    if (refusal) {
      errors.push_back({{std::string("body"), std::string(field), static_cast<std::int64_t>(i)},
                        "Value error, " + *refusal,
                        "value_error"});
    }
  }
  if (!errors.empty()) throw record::ValidationError("callback URLs", std::move(errors));
}

void WebhookSender::process_callbacks(const json::Value& callback_urls, const json::Value& result,
                                      std::chrono::milliseconds timeout) const {
  // The URLs are there for callers that do not wait for the answer, so their
  // posts go on whether or not the request's caller is still there.
  const host::runtime::BegunDetachedStep step(kPostingCallbacks, kCallbacksLimit);
  deliver(step, callback_urls, result, timeout);
}

void WebhookSender::deliver(const host::runtime::BegunDetachedStep& step, const json::Value& callback_urls,
                            const json::Value& result, std::chrono::milliseconds timeout) const {
  try {
    const std::vector<std::string> urls = parse_callback_urls(callback_urls);
    if (urls.empty()) return;
    const json::Value payload = prepare_callback_payload(result);
    // Each URL waits out its own retries; a dead peer holds up no other URL.
    (void)step.run([&] {
      return host::runtime::fan_out(executor_, urls,
                                    [&](const std::string& url) { return send_callback(url, payload, timeout); });
    });
  } catch (const std::exception& error) {
    log()->error("Error processing sync callbacks: {}", error.what());
  }
}

void WebhookSender::post_callbacks(json::Value callback_urls, json::Value result,
                                   std::chrono::milliseconds timeout) const {
  const std::shared_ptr<const WebhookSender> self = weak_from_this().lock();
  if (!self) {
    process_callbacks(callback_urls, result, timeout);
    return;
  }
  // Begun here, in the poster's context: from now on the posts count against
  // the poster's key and user, and a stopping process waits for them even
  // while they wait in the executor's queue.
  auto step = std::make_shared<const host::runtime::BegunDetachedStep>(kPostingCallbacks, kCallbacksLimit);
  // A full queue runs the job here: late, but nothing is lost.
  (void)executor_.submit([self, step, urls = std::move(callback_urls), result = std::move(result), timeout] {
    self->deliver(*step, urls, result, timeout);
  });
}

void save_callback_urls(host::CacheService& cache_service, std::string_view cache_key,
                        const std::vector<std::string>& urls, std::optional<std::chrono::seconds> ttl) {
  if (urls.empty()) {
    log()->debug("No URLs provided to save");
    return;
  }
  const std::string key = generate_callback_cache_key(cache_key);
  try {
    // Server and workers may add URLs to one list at once: the merge is
    // stored only over the list it was made from, and made again otherwise.
    for (int round = 1;; ++round) {
      const std::optional<std::string> existing = cache_service.get(key);
      const json::Array stored = merged_urls(existing, urls);
      if (cache_service.compare_and_set(key, existing, json::dump_python(stored), ttl)) {
        log()->info("Successfully saved {} callback URLs to cache", stored.size());
        return;
      }
      if (round == kMaxSaveRounds) throw host::CacheError("the list kept changing while it was being saved");
      host::CacheService::pause_after_lost_race(round);
    }
  } catch (const std::exception& error) {
    log()->error("Failed to save callback URLs to cache: {}", error.what());
  }
}

std::vector<std::string> get_callback_urls(host::CacheService& cache_service, std::string_view cache_key) {
  const std::string key = generate_callback_cache_key(cache_key);
  try {
    std::vector<std::string> urls;
    if (const auto cached = cache_service.get(key)) urls = parse_callback_urls(json::String(*cached));
    log()->debug("Retrieved {} callback URLs from cache", urls.size());
    return urls;
  } catch (const std::exception& error) {
    log()->error("Failed to retrieve callback URLs from cache: {}", error.what());
    return {};
  }
}

void delete_callback_urls(host::CacheService& cache_service, std::string_view cache_key) {
  const std::string key = generate_callback_cache_key(cache_key);
  cache_service.remove(key);
  log()->info("Successfully deleted callback URLs from cache");
}

}  // namespace vesk::common::callback
