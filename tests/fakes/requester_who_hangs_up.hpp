#pragma once
// A requester that hangs up while its call is under way: the call runs on a
// fiber, in a context whose requester is gone once hang_up() is called.
//
//   fakes::RequesterWhoHangsUp requester([&] { (void)service.get_user_info(); });
//   ...wait until the call reached the fake...
//   requester.hang_up();

#include "fakes/hang_guard.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/work_context.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vesk::fakes {

class RequesterWhoHangsUp {
 public:
  explicit RequesterWhoHangsUp(std::function<void()> call)
      : call_(executor_.submit([this, call = std::move(call)] {
          const host::runtime::ContextScope scope(host::runtime::WorkContext{
              std::make_shared<host::runtime::Requester>([this] { return asked(); }, host::runtime::Deadline::none(),
                                                         request_id_)});
          try {
            call();
          } catch (const std::exception&) {
            // The requester is gone: what it is answered does not matter.
          }
          noticed();
        })) {}
  ~RequesterWhoHangsUp() { finish(); }
  RequesterWhoHangsUp(const RequesterWhoHangsUp&) = delete;
  RequesterWhoHangsUp& operator=(const RequesterWhoHangsUp&) = delete;

  // Hangs up and waits until the call has seen it: it asked whether its
  // requester is still there and was told no, or it returned. A call inside a
  // detached step it began does not look at its requester until the step ends,
  // so then there is nothing to wait for. The bound only keeps a broken build
  // from hanging the suite.
  void hang_up() {
    gone_ = true;
    if (in_detached_step()) return;
    std::unique_lock lock(noticed_mutex_);
    (void)noticed_changed_.wait_for(lock, vesk::testing::kHangGuard, [this] { return noticed_; });
  }
  // Waits until the call has returned.
  void finish() {
    if (call_.valid()) call_.get();
  }

 private:
  [[nodiscard]] bool in_detached_step() const {
    for (const auto& step : host::runtime::detached_steps_under_way()) {
      if (step.request_id == request_id_) return true;
    }
    return false;
  }
  [[nodiscard]] bool asked() {
    if (!gone_.load()) return false;
    noticed();
    return true;
  }
  static int next_number() {
    static std::atomic<int> number{0};
    return ++number;
  }
  void noticed() {
    {
      std::lock_guard lock(noticed_mutex_);
      noticed_ = true;
    }
    noticed_changed_.notify_all();
  }

  // Names this requester's work, so the detached steps it began are told apart.
  const std::string request_id_ = "requester-who-hangs-up-" + std::to_string(next_number());
  std::atomic<bool> gone_{false};
  std::mutex noticed_mutex_;
  std::condition_variable noticed_changed_;
  bool noticed_ = false;
  host::runtime::Executor executor_{2};
  host::runtime::Future<void> call_;
};

}  // namespace vesk::fakes
