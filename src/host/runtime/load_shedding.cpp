#include "host/runtime/load_shedding.hpp"

#include <mutex>
#include <utility>

namespace vesk::host::runtime {
namespace {

template <std::size_t... I>
std::array<SheddingPoint, sizeof...(I)> made_points(std::index_sequence<I...> /*unused*/) {
  return {SheddingPoint(kSheddingPoints[I])...};
}

// Never destroyed: a refusal may be counted while the process exits.
std::array<SheddingPoint, kSheddingPoints.size()>& points() {
  static auto* all = new std::array<SheddingPoint, kSheddingPoints.size()>(
      made_points(std::make_index_sequence<kSheddingPoints.size()>()));
  return *all;
}

}  // namespace

std::string_view describe(RetryRule rule) noexcept {
  switch (rule) {
    case RetryRule::in_a_second:
      return "answered 503 with Retry-After: 1";
    case RetryRule::in_a_second_or_never:
      return "answered 503 with Retry-After: 1, or 413 for one request larger than the bound";
    case RetryRule::not_as_sent:
      return "answered with the bound named, no Retry-After: it cannot pass as sent";
    case RetryRule::next_minute:
      return "answered 429 with Retry-After: the rest of the minute";
  }
  return "";
}

void SheddingPoint::set_bound(std::size_t bound, std::string unit, std::string setting_reads) {
  const std::lock_guard lock(mutex_);
  bound_.store(bound, std::memory_order_relaxed);
  unit_ = std::move(unit);
  setting_reads_ = std::move(setting_reads);
}

std::string SheddingPoint::describe_bound() const {
  const std::string bound = std::to_string(this->bound());
  const std::string name(spec_.name);
  const std::string setting(spec_.setting);
  const std::lock_guard lock(mutex_);
  if (setting.empty()) return unit_.empty() ? name + " (fixed at " + bound + ")" : name + ": " + bound + " " + unit_ + " (fixed)";
  if (unit_.empty()) return name + " (" + setting + " = " + bound + ")";
  return name + ": " + bound + " " + unit_ + " (" + setting + (setting_reads_.empty() ? "" : " = " + setting_reads_) +
         ")";
}

std::string named_bound(ShedAt at, std::size_t bound) {
  const std::string_view setting = kSheddingPoints[static_cast<std::size_t>(at)].setting;
  if (setting.empty()) return "fixed at " + std::to_string(bound);
  return std::string(setting) + " = " + std::to_string(bound);
}

SheddingPoint& shedding_point(ShedAt at) noexcept { return points()[static_cast<std::size_t>(at)]; }

std::vector<const SheddingPoint*> shedding_points() {
  std::vector<const SheddingPoint*> out;
  for (const auto& point : points()) out.push_back(&point);
  return out;
}

std::string describe_shedding_points() {
  std::string text;
  for (const SheddingPoint* point : shedding_points()) {
    if (!text.empty()) text += '\n';
    text += point->describe_bound() + ": " + std::to_string(point->refused()) + " refused; " +
            std::string(describe(point->retry()));
  }
  return text;
}

std::string wait_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  const auto seconds = (ms + 500) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace vesk::host::runtime
