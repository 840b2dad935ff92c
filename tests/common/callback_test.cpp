#include "common/callback.hpp"
#include "common/webhook_target.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/raw_service.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/cache/redis_cache.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_in_flight.hpp"
#include "http/curl_client.hpp"
#include "http/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::common::callback {
namespace {

using std::chrono::milliseconds;

TEST(CallbackUrls, ParsingRule) {
  struct Case {
    const char* name;
    json::Value value;
    std::vector<std::string> urls;
  };
  const Case kCases[] = {
      {"null", nullptr, {}},
      {"empty text", "", {}},
      {"empty list", json::Array{}, {}},
      {"false", false, {}},
      {"zero", 0, {}},
      {"text holding an empty array", "[]", {}},
      {"one plain URL", "https://a.example/hook", {"https://a.example/hook"}},
      {"text holding an array", R"(["https://a.example/1", "https://b.example/2"])",
       {"https://a.example/1", "https://b.example/2"}},
      {"JSON-quoted URL is unquoted", R"("https://a.example/hook")", {"https://a.example/hook"}},
      {"other JSON text is one URL", R"({"u": 1})", {R"({"u": 1})"}},
      {"list items as text, repeats and empties kept", json::Array{"https://a.example", 5, "", "https://a.example"},
       {"https://a.example", "5", "", "https://a.example"}},
      {"object gives none", json::Object{{"url", "https://a.example"}}, {}},
      {"number gives none", 7, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_callback_urls(c.value), c.urls);
  }
  EXPECT_THROW((void)parse_callback_urls(json::String(std::string("\xff", 1))), std::invalid_argument);
}

TEST(CallbackUrls, PayloadShape) {
  struct Case {
    json::Value result;
    const char* payload;
  };
  const Case kCases[] = {
      {json::Object{{"count", 2}}, R"({"count":2})"},
      {json::Array{1, 2}, R"({"data":[1,2]})"},
      {"done", R"({"result":"done"})"},
      {3, R"({"result":3})"},
      {nullptr, R"({"result":null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(json::dump(prepare_callback_payload(c.result)), c.payload);
  }
}

// Deliveries against loopback receivers, with the waits recorded instead of slept.
class WebhookTest : public ::testing::Test {
 protected:
  WebhookSender sender(bool allow_private = true, HostResolver resolver = resolve_host) {
    return WebhookSender(client_, executor_, options(allow_private, std::move(resolver)));
  }

  WebhookOptions options(bool allow_private = true, HostResolver resolver = resolve_host) {
    WebhookOptions options;
    options.allow_private = allow_private;
    options.resolver = std::move(resolver);
    options.sleeper = [this](milliseconds delay) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(delay);
    };
    return options;
  }

  // The receiver answers 500 to the first `failures` requests, then 200.
  std::string failing_receiver(int failures) {
    server_.on("POST", "/hook", [this, failures](const fakes::RecordedRequest&) {
      return fakes::Reply::text("", ++hits_ <= failures ? 500 : 200);
    });
    return server_.base_url() + "/hook";
  }

  std::vector<milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // Receivers outlive the client, so no idle keep-alive connection holds up
  // their shutdown.
  fakes::FakeServer server_;
  http::CurlClient client_;
  host::runtime::Executor executor_{4};
  std::atomic<int> hits_{0};
  std::mutex mutex_;
  std::vector<milliseconds> sleeps_;
};

TEST_F(WebhookTest, RetryScheduleAgainstAFailingReceiver) {
  struct Case {
    int failures;
    bool delivered;
    std::vector<milliseconds> waits;
  };
  const Case kCases[] = {
      {0, true, {}},
      {1, true, {milliseconds(500)}},
      {4, true, {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000)}},
      {5, false, {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failures);
    hits_ = 0;
    sleeps_.clear();
    server_.clear_requests();
    const std::string url = failing_receiver(c.failures);
    host::LogCapture logs;
    EXPECT_EQ(sender().send_callback(url, json::Object{{"ok", true}}), c.delivered);
    EXPECT_EQ(sleeps(), c.waits);
    EXPECT_EQ(server_.request_count(), static_cast<std::size_t>(std::min(c.failures + 1, 5)));
    if (c.failures > 0) {
      EXPECT_TRUE(logs.contains("common.callback|warning|Callback to " + url +
                                " failed (attempt 1/5): HTTP status 500. Retrying in 0.5s"));
    }
    if (c.delivered) {
      EXPECT_TRUE(logs.contains("common.callback|info|Successfully sent callback to " + url));
    } else {
      EXPECT_TRUE(logs.contains("Retrying in 4.0s"));
      EXPECT_TRUE(logs.contains("common.callback|error|Callback to " + url +
                                " failed after 5 attempts: HTTP status 500"));
    }
  }
  EXPECT_EQ(server_.requests().front().json(), json::parse(R"({"ok":true})"));
}

TEST_F(WebhookTest, WrapperPostsTheResultAndReturnsIt) {
  const std::string url = failing_receiver(0);
  const WebhookSender webhooks = sender();
  auto wrapped = with_callbacks(webhooks, [&](int n, const json::Value& urls) {
    return CallbackResult{json::Array{n, n + 1}, urls};
  });

  EXPECT_EQ(wrapped(1, json::Value(nullptr)), json::parse("[1,2]"));
  EXPECT_EQ(wrapped(1, json::Value("[]")), json::parse("[1,2]"));
  EXPECT_EQ(server_.request_count(), 0u);

  const json::Array twice{url + "?n=1", url + "?n=2"};
  // Each delivery may take minutes: a loaded machine never makes one fail.
  EXPECT_EQ(wrapped.call_with_timeout(vesk::testing::kHangGuard, 7, json::Value(json::dump(twice))), json::parse("[7,8]"));
  ASSERT_EQ(server_.request_count(), 2u);
  for (const auto& request : server_.requests()) EXPECT_EQ(request.json(), json::parse(R"({"data":[7,8]})"));

  auto failing = with_callbacks(webhooks, [&]() -> CallbackResult { throw std::runtime_error("work failed"); });
  EXPECT_THROW((void)failing(), std::runtime_error);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(WebhookTest, ADeadPeerDoesNotHoldUpOtherUrls) {
  fakes::FakeServer slow;
  // The slow receiver holds its request until the test lets it go, and the
  // deliveries' time is minutes: neither ends before the fast receiver is
  // served, however long a busy machine takes to serve it.
  slow.on("POST", "/hook", [&slow](const fakes::RecordedRequest&) {
    (void)slow.block_until_released(vesk::testing::kHangGuard);
    return fakes::Reply::text("", 200);
  });
  const std::string fast_url = failing_receiver(0);
  http::CurlClient client;
  const WebhookSender webhooks(client, executor_, options());
  std::thread delivery([&] {
    webhooks.process_callbacks(json::Array{slow.base_url() + "/hook", fast_url}, json::Object{{"n", 1}},
                               vesk::testing::kHangGuard);
  });
  // The fast receiver is served while the slow one still holds its request.
  EXPECT_TRUE(server_.wait_for_requests(1, vesk::testing::kHangGuard));
  EXPECT_TRUE(slow.wait_for_requests(1, vesk::testing::kHangGuard));
  slow.release();
  delivery.join();
  EXPECT_TRUE(sleeps().empty());
}

// Posted callbacks are a detached step of the poster's work from the moment
// they are posted: under way while they still wait in the queue (a stopping
// process waits for them), and run for the poster's key and user.
TEST_F(WebhookTest, PostedCallbacksCarryThePostersContextFromThePost) {
  // Records whose memory each post counts against.
  class OwnerRecordingClient final : public http::Client {
   public:
    http::Response perform(const http::Request&) override {
      const std::lock_guard lock(mutex_);
      owners_.push_back(host::runtime::current_memory_owner());
      return http::Response{.status = 204};
    }
    std::vector<host::runtime::MemoryOwner> owners() {
      const std::lock_guard lock(mutex_);
      return owners_;
    }

   private:
    std::mutex mutex_;
    std::vector<host::runtime::MemoryOwner> owners_;
  };
  OwnerRecordingClient client;
  host::runtime::Executor one(1);
  const auto webhooks = std::make_shared<const WebhookSender>(client, one, options());
  // The executor's one carrier is held, so the posts wait in its queue.
  std::promise<void> release;
  auto holder = one.submit([held = release.get_future().share()] { held.wait(); });
  const std::size_t before = host::runtime::work_in_flight(host::runtime::WorkKind::detached_step);
  {
    const host::runtime::ContextScope poster(host::runtime::WorkContext{
        std::make_shared<host::runtime::Requester>([] { return true; }), {5, 50}});
    webhooks->post_callbacks(json::Array{"http://127.0.0.1:9/hook"}, json::Object{{"n", 1}});
  }
  EXPECT_EQ(host::runtime::work_in_flight(host::runtime::WorkKind::detached_step), before + 1);
  const auto under_way = host::runtime::detached_steps_under_way();
  EXPECT_TRUE(std::any_of(under_way.begin(), under_way.end(),
                          [](const auto& step) { return step.what == "posting result callbacks"; }));
  EXPECT_TRUE(client.owners().empty());
  release.set_value();
  holder.get();
  EXPECT_TRUE(host::runtime::wait_until_no_work_in_flight(host::runtime::Deadline::after(vesk::testing::kHangGuard)));
  EXPECT_EQ(client.owners(), std::vector<host::runtime::MemoryOwner>{(host::runtime::MemoryOwner{5, 50})});
}

// A receiver whose answer never ends costs a few KiB each: the status is
// read, the rest is not, and the connection is closed. Counted at the
// receivers, which would otherwise stream until the delivery's timeout.
TEST_F(WebhookTest, AnEndlessAnswerIsReadNoFurtherThanItsStart) {
  constexpr int kReceivers = 4;
  const std::string chunk = [] {
    const std::string data(64U << 10U, 'x');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }();
  const fakes::RawService endless([&chunk](fakes::RawConnection& connection) {
    (void)connection.read_request();
    if (!connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    while (connection.send(chunk)) {
    }
  });
  json::Array urls;
  for (int i = 0; i < kReceivers; ++i) urls.emplace_back(endless.base_url() + "/hook?n=" + std::to_string(i));
  host::LogCapture logs;
  sender().process_callbacks(urls, json::Object{{"n", 1}}, 2 * vesk::testing::kHangGuard);
  EXPECT_EQ(endless.connections(), static_cast<std::size_t>(kReceivers));
  EXPECT_TRUE(endless.wait_for_closed(kReceivers, vesk::testing::kHangGuard));
  // What the sockets' buffers took before the client closed, nothing like an endless stream.
  EXPECT_LT(endless.bytes_sent(), static_cast<std::size_t>(kReceivers) * (32U << 20U));
  EXPECT_TRUE(logs.contains("Successfully sent callback to " + endless.base_url()));
  EXPECT_TRUE(sleeps().empty());
}

TEST(WebhookTarget, RefusesWhatTheServerMustNotCall) {
  const HostResolver resolver = [](const std::string& host) -> std::vector<std::string> {
    if (host == "public.example") return {"93.184.216.34", "2606:2800:220:1::248"};
    if (host == "internal.example") return {"10.0.0.5"};
    if (host == "mixed.example") return {"93.184.216.34", "127.0.0.1"};
    if (host == "metadata.example") return {"fd00:ec2::254"};
    throw WebhookResolveError("unknown host");
  };
  struct Case {
    const char* url;
    bool allow_private;
    bool refused;
  };
  const Case kCases[] = {
      {"https://public.example/hook?sig=1", false, false},
      {"http://93.184.216.34:8080/hook", false, false},
      {"http://[2606:4700::1111]/hook", false, false},
      {"ftp://public.example/hook", false, true},
      {"javascript:alert(1)", false, true},
      {"/relative/hook", false, true},
      {"https:///no-host", false, true},
      {"http://127.0.0.1:8080/hook", false, true},
      {"http://0.0.0.0/", false, true},
      {"http://10.1.2.3/", false, true},
      {"http://172.16.0.1/", false, true},
      {"http://192.168.1.1/", false, true},
      {"http://100.64.0.1/", false, true},
      {"http://169.254.169.254/latest/meta-data", false, true},
      {"http://224.0.0.1/", false, true},
      {"http://[::1]/", false, true},
      {"http://[::]/", false, true},
      {"http://[fe80::1]/", false, true},
      {"http://[fd00::1]/", false, true},
      {"http://[::ffff:127.0.0.1]/", false, true},
      {"http://[::ffff:10.0.0.1]/", false, true},
      {"http://[64:ff9b::a9fe:a9fe]/", false, true},
      {"http://internal.example/", false, true},
      {"http://mixed.example/", false, true},
      {"http://metadata.example/", false, true},
      {"http://127.0.0.1:8080/hook", true, false},
      {"http://internal.example/", true, false},
      {"ftp://127.0.0.1/", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + (c.allow_private ? " (private allowed)" : ""));
    EXPECT_EQ(refuse_webhook_target(c.url, c.allow_private, resolver).has_value(), c.refused);
  }
  EXPECT_THROW((void)refuse_webhook_target("http://unknown.example/", false, resolver), WebhookResolveError);
}

TEST_F(WebhookTest, RefusedTargetsGetNoRequest) {
  const std::string url = failing_receiver(0);
  host::LogCapture logs;
  EXPECT_FALSE(sender(/*allow_private=*/false).send_callback(url, json::Object{}));
  EXPECT_TRUE(sleeps().empty()) << "a refusal is final; retrying cannot change it";

  // A name that cannot be resolved now may resolve later, so it is retried.
  const auto unresolvable = [](const std::string&) -> std::vector<std::string> {
    throw WebhookResolveError("no such host");
  };
  EXPECT_FALSE(sender(false, unresolvable).send_callback("https://gone.example/hook", json::Object{}));
  EXPECT_EQ(sleeps().size(), 4u);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(logs.contains("Callback to " + url + " refused: "));
}

// Records what the sender asks of the transport; the first `failures` calls
// fail as an unreachable address does.
class RecordingClient final : public http::Client {
 public:
  explicit RecordingClient(int failures) : failures_(failures) {}
  http::Response perform(const http::Request& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (static_cast<int>(requests_.size()) <= failures_) throw http::TransportError("connection refused");
    return http::Response{.status = 204};
  }
  std::vector<http::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  int failures_;
  std::mutex mutex_;
  std::vector<http::Request> requests_;
};

TEST_F(WebhookTest, ConnectionGoesToTheAddressesThatWereChecked) {
  struct Case {
    const char* url;
    int failures;
    std::vector<std::optional<std::string>> pins;  // per attempt
    int lookups;
  };
  const Case kCases[] = {
      {"https://hooks.example/done", 0, {"198.51.100.7"}, 1},
      // One lookup per attempt, and the connection pinned to what it vetted,
      // the next address on each retry: the transport never looks up again,
      // so a name cannot answer a public address to the check and a private
      // one to the connection.
      {"https://hooks.example/done", 2, {"198.51.100.7", "2001:db8::7", "198.51.100.7"}, 3},
      // An address in the URL is contacted as it is.
      {"http://198.51.100.9:8080/done", 0, {std::nullopt}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " failing " + std::to_string(c.failures));
    RecordingClient client(c.failures);
    int lookups = 0;
    const WebhookSender webhooks(client, executor_,
                                 options(/*allow_private=*/false, [&lookups](const std::string& host) {
                                   ++lookups;
                                   EXPECT_EQ(host, "hooks.example");
                                   return std::vector<std::string>{"198.51.100.7", "2001:db8::7"};
                                 }));
    EXPECT_TRUE(webhooks.send_callback(c.url, json::Object{{"ok", true}}));
    EXPECT_EQ(lookups, c.lookups);
    const auto requests = client.requests();
    ASSERT_EQ(requests.size(), c.pins.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].url, c.url);
      EXPECT_EQ(requests[i].connect_address, c.pins[i]);
    }
  }
}

TEST(WebhookLogging, UrlsAreLoggedWithoutCredentials) {
  EXPECT_EQ(loggable_url("https://user:pw@hooks.example/a/b?token=s3cret#f"), "https://hooks.example/a/b#f");
  EXPECT_EQ(loggable_url("not a url"), "(malformed URL)");
}

// A cache whose reads fail, as an unreachable Redis does.
class BrokenCache final : public host::CacheService {
 public:
  std::optional<std::string> get(const std::string&) override { throw host::CacheError("cache down"); }
  void set(const std::string&, std::string_view, std::optional<std::chrono::seconds>) override { ++writes; }
  bool remove(const std::string&) override { throw host::CacheError("cache down"); }
  std::optional<std::string> get_and_delete(const std::string&) override { throw host::CacheError("cache down"); }
  bool compare_and_set(const std::string&, std::optional<std::string_view>, std::string_view,
                       std::optional<std::chrono::seconds>) override {
    throw host::CacheError("cache down");
  }
  int writes = 0;
};

TEST(CallbackUrlStore, SaveMergesGetReadsDeleteRemoves) {
  host::MemoryCache cache;
  host::LogCapture logs;
  save_callback_urls(cache, "job:1", {"https://a.example", "https://b.example"});
  save_callback_urls(cache, "job:1", {"https://b.example", "https://c.example"});
  save_callback_urls(cache, "job:1", {});
  EXPECT_EQ(cache.get("CALLBACK_URLS:job:1"), R"(["https://a.example", "https://b.example", "https://c.example"])");
  EXPECT_TRUE(logs.contains("common.callback|info|Successfully saved 3 callback URLs to cache"));
  EXPECT_EQ(get_callback_urls(cache, "job:1"),
            (std::vector<std::string>{"https://a.example", "https://b.example", "https://c.example"}));
  EXPECT_TRUE(get_callback_urls(cache, "job:2").empty());
  delete_callback_urls(cache, "job:1");
  EXPECT_TRUE(get_callback_urls(cache, "job:1").empty());

  BrokenCache broken;
  save_callback_urls(broken, "job:1", {"https://a.example"});
  EXPECT_EQ(broken.writes, 0);
  EXPECT_TRUE(get_callback_urls(broken, "job:1").empty());
  EXPECT_TRUE(logs.contains("common.callback|error|Failed to save callback URLs to cache: cache down"));
  EXPECT_THROW(delete_callback_urls(broken, "job:1"), host::CacheError);
}

// Plays another process that adds its URL to the list right after this
// process has read it: no lock of this process can keep it out.
class InterleavingCache final : public host::CacheService {
 public:
  InterleavingCache(host::CacheService& shared, std::string cache_key)
      : shared_(shared), cache_key_(std::move(cache_key)) {}
  std::optional<std::string> get(const std::string& key) override {
    auto value = shared_.get(key);
    if (!interleaved_) {
      interleaved_ = true;
      save_callback_urls(shared_, cache_key_, {"https://other-process.example"});
    }
    return value;
  }
  void set(const std::string& key, std::string_view value, std::optional<std::chrono::seconds> ttl) override {
    shared_.set(key, value, ttl);
  }
  bool remove(const std::string& key) override { return shared_.remove(key); }
  std::optional<std::string> get_and_delete(const std::string& key) override { return shared_.get_and_delete(key); }
  bool compare_and_set(const std::string& key, std::optional<std::string_view> expected, std::string_view value,
                       std::optional<std::chrono::seconds> ttl) override {
    return shared_.compare_and_set(key, expected, value, ttl);
  }

 private:
  host::CacheService& shared_;
  std::string cache_key_;
  bool interleaved_ = false;
};

TEST(CallbackUrlStore, AWriteBetweenReadAndSaveIsKept) {
  host::MemoryCache memory;
  std::unique_ptr<host::RedisCache> redis;
  if (const char* url = std::getenv("VESK_TEST_REDIS_URL"); url != nullptr && *url != '\0') {
    redis = std::make_unique<host::RedisCache>(url);
  }
  const std::string cache_key =
      "job:interleaved:" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::vector<host::CacheService*> backends{&memory, redis.get()};
  for (host::CacheService* shared : backends) {
    if (shared == nullptr) continue;
    SCOPED_TRACE(shared == &memory ? "memory" : "redis");
    save_callback_urls(*shared, cache_key, {"https://first.example"});
    InterleavingCache racing(*shared, cache_key);
    save_callback_urls(racing, cache_key, {"https://mine.example"});
    EXPECT_EQ(get_callback_urls(*shared, cache_key),
              (std::vector<std::string>{"https://first.example", "https://other-process.example",
                                        "https://mine.example"}));
    delete_callback_urls(*shared, cache_key);
  }
}

TEST(CallbackUrlStore, ConcurrentSavesLoseNothing) {
  host::MemoryCache cache;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kPerThread; ++i) {
        save_callback_urls(cache, "job:busy", {"https://hooks.example/" + std::to_string(t) + "/" + std::to_string(i)});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(get_callback_urls(cache, "job:busy").size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vesk::common::callback
