#include "host/cache/redis_cache.hpp"

#include "host/cache/redis_url.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/mutex.hpp"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vesk::host {
namespace {

struct ContextFree {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using Connection = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// The connection failed in the middle of a command. `may_have_run` is false
// only when the server had already closed the connection (restart, idle
// timeout, killed client), so the command never reached it and can be sent
// again on a new connection without running twice.
struct ConnectionBroken {
  std::string detail;
  bool may_have_run = true;
};

ConnectionBroken broken(const redisContext* c) {
  const int saved = errno;
  if (c->err == REDIS_ERR_EOF) return {"connection closed by the server", false};
  if (c->err == REDIS_ERR_IO) {
    if (saved == EAGAIN || saved == EWOULDBLOCK) return {"timed out", true};
    if (saved == ECONNRESET || saved == EPIPE || saved == ECONNABORTED) return {c->errstr, false};
  }
  return {c->err ? c->errstr : "connection failed", true};
}

// A write to a connection the server has closed raises SIGPIPE, whose default
// action ends the process. Block it on this thread while a command runs and
// discard one the command raised; the process's own handling is untouched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    const int saved = errno;
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        sigtimedwait(&pipe_, nullptr, &no_wait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

using Args = std::initializer_list<std::string_view>;

// Arguments go with their lengths, so keys and values are binary-safe.
struct Argv {
  explicit Argv(Args args) {
    for (const auto a : args) {
      pointers.push_back(a.data());
      lengths.push_back(a.size());
    }
  }
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
};

Reply command(redisContext* c, Args args) {
  Argv argv(args);
  SigpipeGuard guard;
  void* reply = redisCommandArgv(c, static_cast<int>(argv.pointers.size()), argv.pointers.data(), argv.lengths.data());
  if (!reply) throw broken(c);
  return Reply(static_cast<redisReply*>(reply));
}

// Sends all commands in one write and reads every reply before judging any,
// so the connection is left clean for reuse.
std::vector<Reply> pipeline(redisContext* c, std::initializer_list<Args> commands) {
  SigpipeGuard guard;
  for (const Args& args : commands) {
    Argv argv(args);
    if (redisAppendCommandArgv(c, static_cast<int>(argv.pointers.size()), argv.pointers.data(),
                               argv.lengths.data()) != REDIS_OK) {
      throw broken(c);
    }
  }
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK || !reply) throw broken(c);
    replies.emplace_back(static_cast<redisReply*>(reply));
  }
  return replies;
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string_view reply_text(const redisReply& r) { return {r.str ? r.str : "", r.str ? r.len : 0}; }

bool is_status_ok(const redisReply& r) { return r.type == REDIS_REPLY_STATUS && reply_text(r) == "OK"; }

// A script runs with no other client's command in between, which makes the
// comparison and the store one step. ARGV: whether a value is expected ("1"),
// the expected value, the new value, the time-to-live in seconds ("" for none).
constexpr std::string_view kCompareAndSetScript = R"lua(
local current = redis.call('GET', KEYS[1])
if ARGV[1] == '1' then
  if current ~= ARGV[2] then return 0 end
elseif current then
  return 0
end
if ARGV[4] == '' then
  redis.call('SET', KEYS[1], ARGV[3])
else
  redis.call('SET', KEYS[1], ARGV[3], 'EX', ARGV[4])
end
return 1
)lua";

}  // namespace

struct RedisCache::Impl {
  RedisEndpoint endpoint;
  RedisCacheOptions options;
  std::string where;  // host:port, for messages; never the credentials
  std::atomic<bool> use_getdel;
  host::runtime::ThreadMutex mutex;
  std::vector<Connection> idle VESK_GUARDED_BY(mutex);

  Impl(RedisEndpoint e, RedisCacheOptions o)
      : endpoint(std::move(e)),
        options(o),
        where(endpoint.host + ":" + std::to_string(endpoint.port)),
        use_getdel(o.use_getdel) {}

  // Server texts do not echo credentials, but a message must never carry
  // the password even if one ever did.
  [[nodiscard]] std::string scrub(std::string text) const {
    if (endpoint.password.empty()) return text;
    for (auto at = text.find(endpoint.password); at != std::string::npos; at = text.find(endpoint.password, at)) {
      text.replace(at, endpoint.password.size(), "***");
    }
    return text;
  }

  [[noreturn]] void fail(const std::string& what) const { throw CacheError(scrub("Redis at " + where + ": " + what)); }

  [[noreturn]] void fail(const ConnectionBroken& b) const {
    if (b.detail == "timed out") {
      fail("no answer within " + std::to_string(options.command_timeout.count()) + " ms");
    }
    fail("connection lost (" + b.detail + ")");
  }

  [[noreturn]] void fail_reply(const redisReply& r, std::string_view what) const {
    if (r.type == REDIS_REPLY_ERROR) fail(std::string(what) + " failed: " + std::string(reply_text(r)));
    fail("unexpected answer to " + std::string(what));
  }

  Connection connect() {
    const timeval connect_timeout = to_timeval(options.connect_timeout);
    Connection c(redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, connect_timeout));
    if (!c) fail("cannot connect: out of memory");
    if (c->err) fail(std::string("cannot connect: ") + c->errstr);
    // Setting up the session counts as connecting.
    redisSetTimeout(c.get(), connect_timeout);
    try {
      if (!endpoint.password.empty()) {
        Reply r = endpoint.user.empty() ? command(c.get(), {"AUTH", endpoint.password})
                                        : command(c.get(), {"AUTH", endpoint.user, endpoint.password});
        if (!is_status_ok(*r)) fail_reply(*r, "AUTH");
      }
      if (endpoint.db != 0) {
        Reply r = command(c.get(), {"SELECT", std::to_string(endpoint.db)});
        if (!is_status_ok(*r)) fail_reply(*r, "SELECT");
      }
    } catch (const ConnectionBroken& b) {
      fail(b.detail == "timed out" ? "cannot connect: no answer within " +
                                         std::to_string(options.connect_timeout.count()) + " ms"
                                   : "cannot connect: " + b.detail);
    }
    redisSetTimeout(c.get(), to_timeval(options.command_timeout));
    return c;
  }

  std::pair<Connection, bool> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Connection c = std::move(idle.back());
        idle.pop_back();
        return {std::move(c), true};
      }
    }
    return {connect(), false};
  }

  void release(Connection c) {
    std::lock_guard lock(mutex);
    if (idle.size() < options.max_idle_connections) idle.push_back(std::move(c));
  }

  void drop_idle() {
    std::vector<Connection> dropped;
    std::lock_guard lock(mutex);
    dropped.swap(idle);
  }

  // Runs `fn` on a pooled connection. When that connection turns out to have
  // been closed by the server before the command reached it, the pool is
  // emptied (its other connections are likely closed too) and the command is
  // sent once more on a new connection.
  // hiredis waits on its socket: a fiber has the call done off its carrier.
  template <class Fn>
  auto run(Fn&& fn) -> decltype(fn(static_cast<redisContext*>(nullptr))) {
    return runtime::run_blocking(runtime::Lane::store, [&] { return run_here(fn); });
  }

  template <class Fn>
  auto run_here(Fn& fn) -> decltype(fn(static_cast<redisContext*>(nullptr))) {
    auto [conn, reused] = acquire();
    try {
      auto result = fn(conn.get());
      release(std::move(conn));
      return result;
    } catch (const ConnectionBroken& b) {
      conn.reset();
      drop_idle();
      if (!reused || b.may_have_run) fail(b);
      logger("cache")->warn("Redis at {}: pooled connection was closed ({}); reconnecting", where, b.detail);
    } catch (const CacheError&) {
      // An error answer was read in full, so the connection is still in step.
      release(std::move(conn));
      throw;
    }
    Connection fresh = connect();
    try {
      auto result = fn(fresh.get());
      release(std::move(fresh));
      return result;
    } catch (const ConnectionBroken& b) {
      fail(b);
    } catch (const CacheError&) {
      release(std::move(fresh));
      throw;
    }
  }

  std::optional<std::string> bulk_or_nil(const redisReply& r, std::string_view what) const {
    if (r.type == REDIS_REPLY_STRING) return std::string(r.str, r.len);
    if (r.type == REDIS_REPLY_NIL) return std::nullopt;
    fail_reply(r, what);
  }
};

RedisCache::RedisCache(std::string_view url, RedisCacheOptions options)
    : impl_(std::make_unique<Impl>(parse_redis_url(url), options)) {}

RedisCache::~RedisCache() = default;

std::optional<std::string> RedisCache::get(const std::string& key) {
  return impl_->run([&](redisContext* c) { return impl_->bulk_or_nil(*command(c, {"GET", key}), "GET"); });
}

void RedisCache::set(const std::string& key, std::string_view value, std::optional<std::chrono::seconds> ttl) {
  check_ttl(ttl);
  const std::string seconds = ttl ? std::to_string(ttl->count()) : std::string();
  impl_->run([&](redisContext* c) {
    Reply r = ttl ? command(c, {"SET", key, value, "EX", seconds}) : command(c, {"SET", key, value});
    if (!is_status_ok(*r)) impl_->fail_reply(*r, "SET");
    return true;
  });
}

bool RedisCache::remove(const std::string& key) {
  return impl_->run([&](redisContext* c) {
    Reply r = command(c, {"DEL", key});
    if (r->type != REDIS_REPLY_INTEGER) impl_->fail_reply(*r, "DEL");
    return r->integer > 0;
  });
}

bool RedisCache::compare_and_set(const std::string& key, std::optional<std::string_view> expected,
                                 std::string_view value, std::optional<std::chrono::seconds> ttl) {
  check_ttl(ttl);
  const std::string seconds = ttl ? std::to_string(ttl->count()) : std::string();
  return impl_->run([&](redisContext* c) {
    Reply r = command(c, {"EVAL", kCompareAndSetScript, "1", key, expected ? "1" : "0", expected.value_or(""), value,
                          seconds});
    if (r->type != REDIS_REPLY_INTEGER) impl_->fail_reply(*r, "compare-and-set");
    return r->integer == 1;
  });
}

std::optional<std::string> RedisCache::get_and_delete(const std::string& key) {
  return impl_->run([&](redisContext* c) -> std::optional<std::string> {
    if (impl_->use_getdel.load()) {
      Reply r = command(c, {"GETDEL", key});
      const bool unknown = r->type == REDIS_REPLY_ERROR && reply_text(*r).starts_with("ERR unknown command");
      if (!unknown) return impl_->bulk_or_nil(*r, "GETDEL");
      if (impl_->use_getdel.exchange(false)) {
        logger("cache")->info("Redis at {} has no GETDEL; single-use values are redeemed with MULTI/EXEC",
                              impl_->where);
      }
    }
    // GET and DEL queued in one transaction run with no other client's
    // command between them, so only one caller sees the value.
    auto replies = pipeline(c, {{"MULTI"}, {"GET", key}, {"DEL", key}, {"EXEC"}});
    if (!is_status_ok(*replies[0])) impl_->fail_reply(*replies[0], "MULTI");
    const redisReply& exec = *replies[3];
    if (exec.type != REDIS_REPLY_ARRAY || exec.elements != 2) impl_->fail_reply(exec, "EXEC");
    return impl_->bulk_or_nil(*exec.element[0], "GET");
  });
}

}  // namespace vesk::host
