#include "host/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vesk::host {
namespace {

std::atomic<RequestIdReader> g_request_id_reader{nullptr};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string text;  // "<logger>|<level>|<text>"
    std::string request_id;
  };

  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // Called on the thread (and fiber) that logs, so the request is the one
  // the logging work is done for.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()) + "|" +
                          std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                          std::string(msg.payload.begin(), msg.payload.end()),
                      logged_request_id()});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// The console, with "[request <id>] " before the text of a line logged for a
// request. Made like spdlog's own, with nothing more to set up: the first
// logger may be made when memory is short (a fiber stack that could not be
// mapped is logged), and a line for no request costs nothing more.
using Console = spdlog::sinks::stderr_color_sink_mt;

class RequestNamingConsole final : public Console {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    const std::string id = logged_request_id();
    if (id.empty()) {
      Console::log(msg);
      return;
    }
    std::string text;
    text.reserve(id.size() + 11 + msg.payload.size());
    text.append("[request ").append(id).append("] ").append(msg.payload.data(), msg.payload.size());
    spdlog::details::log_msg named(msg);
    named.payload = spdlog::string_view_t(text.data(), text.size());
    Console::log(named);
  }
};

struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr console = std::make_shared<RequestNamingConsole>();
  std::vector<std::shared_ptr<CaptureSink>> captures;
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto log = std::make_shared<spdlog::logger>(name, r.console);
  for (auto& c : r.captures) log->sinks().push_back(c);
  log->set_level(r.level);
  spdlog::register_logger(log);
  return log;
}

void configure_logging(const std::string& level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level.empty() ? spdlog::level::info : spdlog::level::from_str(level);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(r.level); });
}

void read_request_id_with(RequestIdReader reader) noexcept { g_request_id_reader.store(reader); }

std::string logged_request_id() {
  const RequestIdReader reader = g_request_id_reader.load(std::memory_order_relaxed);
  return reader != nullptr ? reader() : std::string();
}

struct LogCapture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(impl_->sink);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks().push_back(impl_->sink); });
}

LogCapture::~LogCapture() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.captures, impl_->sink);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    auto& sinks = l->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
  });
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (auto& line : impl_->sink->lines()) out.push_back(std::move(line.text));
  return out;
}

std::vector<std::string> LogCapture::lines_of_request(const std::string& request_id) const {
  std::vector<std::string> out;
  for (auto& line : impl_->sink->lines()) {
    if (line.request_id == request_id) out.push_back(std::move(line.text));
  }
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace vesk::host
