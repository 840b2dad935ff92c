#include "host/queue/redis_connection.hpp"

#include "host/runtime/blocking.hpp"
#include "host/queue/task_errors.hpp"
#include "host/runtime/mutex.hpp"
#include "utils/hex_digit.hpp"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <sys/time.h>

namespace vesk::host::queue {

namespace {

constexpr std::size_t kMaxIdleConnections = 32;

timeval to_timeval(std::chrono::milliseconds timeout) {
  const auto ms = std::max<long long>(timeout.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two hex digits exactly: a sign ("%-1") is no escape and stays as written.
    const int high = text[i] == '%' && i + 2 < text.size() ? utils::hex_digit_value(text[i + 1]) : -1;
    const int low = high < 0 ? -1 : utils::hex_digit_value(text[i + 2]);
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

RedisReply convert(const redisReply* reply) {
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) out.elements.push_back(convert(reply->element[i]));
      break;
    default:
      break;
  }
  return out;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace

RedisEndpoint RedisEndpoint::parse(const std::string& url) {
  constexpr std::string_view kScheme = "redis://";
  if (url.rfind(kScheme, 0) != 0) throw BrokerError("The broker URL must start with redis://");
  std::string_view rest(url);
  rest.remove_prefix(kScheme.size());
  RedisEndpoint endpoint;
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash + 1);
    path = path.substr(0, path.find('?'));
    if (!path.empty()) {
      auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), endpoint.database);
      if (ec != std::errc() || end != path.data() + path.size() || endpoint.database < 0) {
        throw BrokerError("The broker URL names no valid database number");
      }
    }
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    endpoint.username = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) endpoint.password = percent_decode(userinfo.substr(colon + 1));
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw BrokerError("The broker URL has a malformed host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw BrokerError("The broker URL has a malformed host");
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!host.empty()) endpoint.host = std::string(host);
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), endpoint.port);
    if (ec != std::errc() || end != port.data() + port.size() || endpoint.port < 1 || endpoint.port > 65535) {
      throw BrokerError("The broker URL has an invalid port");
    }
  }
  return endpoint;
}

struct RedisConnection::Impl {
  redisContext* context = nullptr;
  ~Impl() {
    if (context != nullptr) redisFree(context);
  }
};

RedisConnection::RedisConnection(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  runtime::run_blocking(runtime::Lane::store, [&] { open(endpoint, timeout); });
}

void RedisConnection::open(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout) {
  const timeval tv = to_timeval(timeout);
  impl_->context = redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, tv);
  if (impl_->context == nullptr) throw BrokerError("Could not allocate a broker connection");
  if (impl_->context->err != 0) {
    throw BrokerError("Could not connect to the task broker at " + endpoint.host + ":" +
                      std::to_string(endpoint.port) + ": " + impl_->context->errstr);
  }
  set_timeout(timeout);
  // The password goes on the wire only; an AUTH failure message names no secret.
  if (!endpoint.password.empty()) {
    if (endpoint.username.empty()) {
      (void)command({"AUTH", endpoint.password});
    } else {
      (void)command({"AUTH", endpoint.username, endpoint.password});
    }
  }
  if (endpoint.database != 0) (void)command({"SELECT", std::to_string(endpoint.database)});
}

RedisConnection::~RedisConnection() = default;

void RedisConnection::set_timeout(std::chrono::milliseconds timeout) {
  if (redisSetTimeout(impl_->context, to_timeval(timeout)) != REDIS_OK) broken_ = true;
}

namespace {

void append(redisContext* context, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<std::size_t> lengths;
  args.reserve(argv.size());
  lengths.reserve(argv.size());
  for (const auto& arg : argv) {
    args.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  redisAppendCommandArgv(context, static_cast<int>(argv.size()), args.data(), lengths.data());
}

}  // namespace

std::vector<RedisReply> RedisConnection::pipeline(const std::vector<std::vector<std::string>>& commands) {
  // hiredis waits on its socket: a fiber has it done off its carrier.
  return runtime::run_blocking(runtime::Lane::store, [&] { return send(commands); });
}

std::vector<RedisReply> RedisConnection::send(const std::vector<std::vector<std::string>>& commands) {
  if (broken_) throw BrokerError("The task broker connection is broken");
  for (const auto& argv : commands) append(impl_->context, argv);
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  std::string first_error;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(impl_->context, &raw) != REDIS_OK || raw == nullptr) {
      broken_ = true;
      const bool timed_out = impl_->context->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
      throw BrokerError(timed_out ? "The task broker did not answer in time"
                                  : std::string("The task broker connection failed: ") + impl_->context->errstr);
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
      if (first_error.empty()) first_error.assign(reply->str, reply->len);
      replies.emplace_back();
      continue;
    }
    replies.push_back(convert(reply.get()));
  }
  if (!first_error.empty()) throw BrokerError("The task broker refused a command: " + first_error);
  return replies;
}

RedisReply RedisConnection::command(const std::vector<std::string>& argv) {
  return std::move(pipeline({argv}).front());
}

struct RedisPool::Impl {
  host::runtime::ThreadMutex mutex;
  std::vector<std::unique_ptr<RedisConnection>> idle VESK_GUARDED_BY(mutex);
};

RedisPool::RedisPool(RedisEndpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout), impl_(std::make_unique<Impl>()) {}

RedisPool::~RedisPool() = default;

RedisPool::Lease RedisPool::lease(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->idle.empty()) {
      auto connection = std::move(impl_->idle.back());
      impl_->idle.pop_back();
      return Lease(*this, std::move(connection));
    }
  }
  return Lease(*this, std::make_unique<RedisConnection>(endpoint_, timeout.count() > 0 ? timeout : timeout_));
}

void RedisPool::give_back(std::unique_ptr<RedisConnection> connection) {
  if (connection->broken()) return;
  connection->set_timeout(timeout_);
  std::lock_guard lock(impl_->mutex);
  if (impl_->idle.size() < kMaxIdleConnections) impl_->idle.push_back(std::move(connection));
}

RedisPool::Lease::Lease(RedisPool& pool, std::unique_ptr<RedisConnection> connection)
    : pool_(&pool), connection_(std::move(connection)) {}

RedisPool::Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_));
}

}  // namespace vesk::host::queue
