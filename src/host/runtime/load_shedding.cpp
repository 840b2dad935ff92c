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
    text += point->name() + " (" + point->setting() + " = " + std::to_string(point->bound()) +
            "): " + std::to_string(point->refused()) + " refused";
  }
  return text;
}

}  // namespace vesk::host::runtime
