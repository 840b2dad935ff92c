#include "host/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <mutex>

namespace vesk::host {
namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(msg.logger_name.begin(), msg.logger_name.end()) + "|" +
                     std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                     std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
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

std::vector<std::string> LogCapture::lines() const { return impl_->sink->lines(); }

bool LogCapture::contains(const std::string& text) const {
  auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace vesk::host
