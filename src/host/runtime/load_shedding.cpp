#include "host/runtime/load_shedding.hpp"

#include <deque>
#include <mutex>

namespace vesk::host::runtime {
namespace {

struct Points {
  std::mutex mutex;
  std::deque<SheddingPoint> points;  // a deque never moves what it holds
};

Points& points() {
  static Points all;
  return all;
}

}  // namespace

void SheddingPoint::set_bound(std::size_t bound, std::string unit, std::string setting_reads) {
  const std::lock_guard lock(mutex_);
  bound_.store(bound, std::memory_order_relaxed);
  unit_ = std::move(unit);
  setting_reads_ = std::move(setting_reads);
}

std::string SheddingPoint::describe_bound() const {
  const std::string bound = std::to_string(this->bound());
  const std::lock_guard lock(mutex_);
  if (unit_.empty()) return name_ + " (" + setting_ + " = " + bound + ")";
  return name_ + ": " + bound + " " + unit_ + " (" + setting_ + (setting_reads_.empty() ? "" : " = " + setting_reads_) +
         ")";
}

SheddingPoint& shedding_point(const std::string& name, const std::string& setting) {
  auto& all = points();
  const std::lock_guard lock(all.mutex);
  for (auto& point : all.points) {
    if (point.name() == name) return point;
  }
  return all.points.emplace_back(name, setting);
}

std::vector<const SheddingPoint*> shedding_points() {
  auto& all = points();
  const std::lock_guard lock(all.mutex);
  std::vector<const SheddingPoint*> out;
  for (const auto& point : all.points) out.push_back(&point);
  return out;
}

std::string describe_shedding_points() {
  std::string text;
  for (const SheddingPoint* point : shedding_points()) {
    if (!text.empty()) text += '\n';
    text += point->describe_bound() + ": " + std::to_string(point->refused()) + " refused";
  }
  return text;
}

}  // namespace vesk::host::runtime
