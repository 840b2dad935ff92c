#include "fakes/fake_server.hpp"

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <httplib.h>
#include <pcre2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vesk::fakes {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Form-style decoding ('+' is a space), as servers read query strings.
std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Pairs parse_pairs(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(item), "");
    } else {
      out.emplace_back(decode(item.substr(0, eq)), decode(item.substr(eq + 1)));
    }
  }
  return out;
}

class Regex {
 public:
  explicit Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::invalid_argument("bad route pattern \"" + std::string(pattern) + "\" at " + std::to_string(offset) +
                                  ": " + reinterpret_cast<const char*>(message));
    }
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The whole match and its groups, or nothing.
  std::optional<std::vector<std::string>> match(const std::string& subject) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
    std::optional<std::vector<std::string>> out;
    if (rc > 0) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      out.emplace();
      for (int i = 0; i < rc; ++i) {
        if (ovector[2 * i] == PCRE2_UNSET) {
          out->emplace_back();
        } else {
          out->push_back(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
        }
      }
    }
    pcre2_match_data_free(data);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct Route {
  std::string method;
  std::string path;                // exact route
  std::shared_ptr<Regex> pattern;  // regex route
  Handler handler;
};

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  if (const auto q = req.target.find('?'); q != std::string::npos) r.query = parse_pairs(std::string_view(req.target).substr(q + 1));
  for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
  r.body = req.body;
  for (const auto& [name, file] : req.files) r.files.push_back({file.name, file.filename, file.content_type, file.content});
  r.remote_port = req.remote_port;
  return r;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> pair_value(const Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  return pair_value(query, name);
}

Pairs RecordedRequest::form() const { return parse_pairs(body); }

const RecordedFile* RecordedRequest::file(std::string_view name) const {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

json::Value RecordedRequest::json() const { return json::parse(body); }

Reply Reply::json(const json::Value& value, int status) {
  return Reply{status, {}, json::dump(value), "application/json"};
}

Reply Reply::text(std::string body, int status) { return Reply{status, {}, std::move(body), "text/plain"}; }

Reply Reply::redirect(std::string location, int status) {
  Reply reply{status, {}, {}, "text/plain"};
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply Reply::cut_short(Reply reply) {
  reply.cut = true;
  return reply;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

struct FakeServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<Gate> gates;
  std::vector<RecordedRequest> requests;
  // Run under `mutex` as each request is recorded, in arrival order.
  std::vector<std::function<void(const RecordedRequest&)>> on_arrival;
  std::size_t arrivals = 0;

  std::mutex release_mutex;
  std::condition_variable released_cv;
  bool released = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded = record(req);
    Handler handler;
    std::vector<Gate> checks;
    {
      std::lock_guard lock(mutex);
      checks = gates;
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method != "*" && it->method != recorded.method) continue;
        if (it->pattern) {
          auto groups = it->pattern->match(recorded.path);
          if (!groups) continue;
          recorded.matches = std::move(*groups);
        } else if (it->path != recorded.path) {
          continue;
        }
        handler = it->handler;
        break;
      }
      recorded.arrival = ++arrivals;
      for (const auto& note : on_arrival) note(recorded);
      requests.push_back(recorded);
    }
    arrived.notify_all();

    std::optional<Reply> refused;
    for (const auto& check : checks) {
      if ((refused = check(recorded))) break;
    }
    Reply reply;
    if (refused) {
      reply = std::move(*refused);
    } else if (!handler) {
      json::Object detail;
      detail["detail"] = "no fake route for " + recorded.method + " " + recorded.path;
      reply = Reply::json(detail, 404);
    } else {
      try {
        reply = handler(recorded);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "fake handler for " << recorded.method << " " << recorded.path << " threw: " << e.what();
        reply = Reply::text(std::string("fake handler threw: ") + e.what(), 500);
      }
    }
    res.status = reply.status;
    std::string content_type = reply.content_type;
    for (const auto& [name, value] : reply.headers) {
      if (same_name(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    // These statuses end at the headers; bytes sent after them would be read
    // as the start of the connection's next answer.
    const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (reply.cut) {
      // A provider that gives nothing: the library sends the head with the
      // body's length, then closes the connection.
      res.set_content_provider(std::max<std::size_t>(reply.body.size(), 1), content_type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else if (!bodiless) {
      res.set_content(reply.body, content_type);
    }
  }
};

FakeServer::FakeServer(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Headers and body leave in separate writes; without this each answer waits
  // for the client's delayed acknowledgement.
  impl.server.set_tcp_nodelay(true);
  impl.server.set_keep_alive_max_count(100000);
  // A client's idle keep-alive connection holds up shutdown for this long.
  impl.server.set_keep_alive_timeout(1);
  const auto handler = [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res); };
  impl.server.Get(".*", handler);
  impl.server.Post(".*", handler);
  impl.server.Put(".*", handler);
  impl.server.Patch(".*", handler);
  impl.server.Delete(".*", handler);
  impl.server.Options(".*", handler);

  int listen_socket = -1;
  impl.server.set_socket_options([&listen_socket](int sock) {
    httplib::default_socket_options(sock);
    listen_socket = sock;
  });
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("fake server could not bind a loopback port");
  // The library listens with a backlog of 5: a burst of parallel first
  // connections would have its extra SYNs dropped and retried a second later.
  if (listen_socket >= 0) ::listen(listen_socket, SOMAXCONN);
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so the destructor could hang
  // if the server were stopped before it started.
  if (!vesk::testing::comes_true([&impl] { return impl.server.is_running(); })) {
    impl.server.stop();
    impl.thread.detach();
    throw std::runtime_error("fake server did not start");
  }
}

FakeServer::~FakeServer() {
  release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeServer::port() const noexcept { return impl_->port; }

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeServer::remap_entry(std::string_view host) const { return std::string(host) + "=" + base_url(); }

void FakeServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(Route{std::move(method), std::move(path), nullptr, std::move(handler)});
}

void FakeServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeServer::on_regex(std::string method, std::string_view pattern, Handler handler) {
  auto regex = std::make_shared<Regex>(pattern);
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(Route{std::move(method), {}, std::move(regex), std::move(handler)});
}

void FakeServer::add_gate(Gate gate) {
  std::lock_guard lock(impl_->mutex);
  impl_->gates.push_back(std::move(gate));
}

namespace {

// True for the first `times` calls, or for every call without `times`; the
// copies of a gate share the count.
std::function<bool()> turns(std::optional<int> times) {
  if (!times) return [] { return true; };
  auto left = std::make_shared<std::atomic<int>>(*times);
  return [left] {
    int now = left->load();
    while (now > 0 && !left->compare_exchange_weak(now, now - 1)) {
    }
    return now > 0;
  };
}

}  // namespace

void FakeServer::hold(RequestFilter which, std::optional<int> times) {
  if (!times) {
    add_gate([this, which = std::move(which)](const RecordedRequest& r) -> std::optional<Reply> {
      if (which(r)) (void)block_until_released(vesk::testing::kHangGuard);
      return std::nullopt;
    });
    return;
  }
  // Which ones are held is settled as each is recorded: a request's thread
  // may reach the gates after a later request's does.
  auto held = std::make_shared<std::set<std::size_t>>();  // under impl_->mutex
  {
    std::lock_guard lock(impl_->mutex);
    impl_->on_arrival.push_back([which = std::move(which), turn = turns(times), held](const RecordedRequest& r) {
      if (which(r) && turn()) held->insert(r.arrival);
    });
  }
  add_gate([this, held](const RecordedRequest& r) -> std::optional<Reply> {
    bool picked = false;
    {
      std::lock_guard lock(impl_->mutex);
      picked = held->contains(r.arrival);
    }
    if (picked) (void)block_until_released(vesk::testing::kHangGuard);
    return std::nullopt;
  });
}

void FakeServer::answer_next(RequestFilter which, Reply reply) {
  add_gate([which = std::move(which), turn = turns(1), reply = std::move(reply)](
               const RecordedRequest& r) -> std::optional<Reply> {
    if (which(r) && turn()) return reply;
    return std::nullopt;
  });
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool FakeServer::wait_for_requests(const RequestFilter& which, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), which)) >= count;
  });
}

void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

bool FakeServer::block_until_released(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->release_mutex);
  return impl_->released_cv.wait_for(lock, timeout, [&] { return impl_->released; });
}

void FakeServer::release() {
  {
    std::lock_guard lock(impl_->release_mutex);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

}  // namespace vesk::fakes
