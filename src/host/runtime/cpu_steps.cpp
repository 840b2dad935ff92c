#include "host/runtime/cpu_steps.hpp"

#include "host/runtime/fiber.hpp"
#include "host/runtime/requester_scope.hpp"

namespace vesk::host::runtime {

CpuSteps::CpuSteps() : slice_start_(std::chrono::steady_clock::now()) {}

CpuSteps::CpuSteps(TurnsOnly) : stops_(false), slice_start_(std::chrono::steady_clock::now()) {}

void CpuSteps::look() {
  since_look_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now - slice_start_ < kSlice) return;
  if (stops_) stop_if_requester_left();
  if (on_fiber()) {
    yield_carrier();
    ++yields_;
  }
  slice_start_ = std::chrono::steady_clock::now();
}

}  // namespace vesk::host::runtime
